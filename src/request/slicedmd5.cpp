#include "slicedmd5.h"

#include <algorithm>
#include <utility>

SlicedMd5::SlicedMd5(QObject* parent, int sliceBytes)
    : QObject(parent), m_sliceBytes(std::max(1, sliceBytes))
{
    m_next.setSingleShot(true);
    m_next.setInterval(0);
    connect(&m_next, &QTimer::timeout, this, &SlicedMd5::hashSlice);
}

void SlicedMd5::start(const QByteArray& data)
{
    stop();
    m_data = data;
    m_next.start();
}

void SlicedMd5::start(std::unique_ptr<QIODevice> source, QByteArray buffer)
{
    stop();
    m_source = std::move(source);
    m_data = std::move(buffer);
    m_next.start();
}

void SlicedMd5::stop()
{
    m_next.stop();
    m_data = QByteArray();
    m_source.reset();
    m_offset = 0;
    m_hash.reset();
}

bool SlicedMd5::isRunning() const
{
    return m_next.isActive();
}

QByteArray SlicedMd5::takeData()
{
    return std::exchange(m_data, QByteArray());
}

QString SlicedMd5::oneShot(const QByteArray& data)
{
    return QString::fromLatin1(Md5::hash(data).toHex());
}

void SlicedMd5::hashSlice()
{
    const qint64 left = qint64(m_data.size()) - m_offset;
    qint64 length = std::min<qint64>(left, m_sliceBytes);
    if (m_source) {
        // The buffer is not shared: writing into it detaches nothing.
        length = m_source->read(m_data.data() + m_offset, length);
        if (length < 0) {
            m_data = QByteArray();
            end(QString());
            return;
        }
        if (length == 0 && left > 0) {
            // The file ended before the size it had when it was opened.
            m_data.truncate(int(m_offset));
        }
    }
    m_hash.addData(m_data.constData() + m_offset, std::size_t(length));
    m_offset += length;
    if (m_offset < qint64(m_data.size())) {
        m_next.start();
        return;
    }
    end(QString::fromLatin1(m_hash.result().toHex()));
}

void SlicedMd5::end(const QString& md5)
{
    // Bytes the caller gave are the caller's; only what was read stays for takeData().
    if (!m_source) {
        m_data = QByteArray();
    }
    m_source.reset();
    m_offset = 0;
    m_hash.reset();
    // Last: the slot may restart this hasher or destroy it.
    Q_EMIT finished(md5);
}
