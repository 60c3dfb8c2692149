#pragma once

#include <QString>
#include <QWidget>

// A classic frame: an etched rectangle whose top line the caption interrupts,
// with the caption on that line rather than above it, so the frame's box is the
// widget's rectangle. Without a caption the line runs along the top edge.
// Children are placed freely inside; the frame itself takes no focus.
class CaptionFrame : public QWidget {
    Q_OBJECT
public:
    explicit CaptionFrame(const QString &caption = QString(), QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
};
