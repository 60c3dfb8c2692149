#pragma once

#include <QImage>
#include <QWidget>

// A picture that fills its rectangle. Unlike a label with a pixmap it is drawn
// the same when its container is disabled: a disabled frame holding it must
// not grey the picture out.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(const QImage &picture, QWidget *parent = nullptr);

    const QImage &picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
};
