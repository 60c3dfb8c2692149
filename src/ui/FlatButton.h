#pragma once

#include <QAbstractButton>
#include <QColor>

// A push button drawn flat: a caption on the window's background with a thin
// border. While the pointer is over an enabled button, caption and border take
// the hover colour; a pressed button looks sunk; a disabled one has a greyed,
// etched caption and does not react. No focus rectangle is drawn: a focused
// button shows its caption underlined instead. A focused button is pressed with
// Space like any push button, and with Return or Enter too.
class FlatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FlatButton(const QString &caption, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QColor m_hoverColor = QColor(0, 0, 255);
};
