#pragma once

#include <QValidator>

// Keeps a single-line text field to one line, as single-line fields on desktops
// do. Typing inserts no line break or other control character; a paste or a
// drop can, and of such a text only its first line is kept, so a pasted
// "127.0.0.1" CR LF "X-Injected: 1" stays "127.0.0.1" and can never become a
// header line of the CONNECT request. Every other text is accepted as it is:
// the fields take any characters, of any length.
class SingleLineValidator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override;
};
