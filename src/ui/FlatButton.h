#pragma once

#include <QAbstractButton>
#include <QColor>

// A push button drawn flat: a caption on the window's background with a thin
// border. While the pointer is over an enabled button, caption and border take
// the hover colour; a pressed button looks sunk; a disabled one has a greyed,
// etched caption and does not react. No focus rectangle is drawn, but a focused
// button still takes Space like any push button.
class FlatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FlatButton(const QString &caption, QWidget *parent = nullptr);

    QColor hoverColor() const { return m_hoverColor; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_hoverColor = QColor(0, 0, 255);
};
