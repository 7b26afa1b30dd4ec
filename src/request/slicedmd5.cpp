#include "slicedmd5.h"

#include <algorithm>

SlicedMd5::SlicedMd5(QObject* parent, int sliceBytes)
    : QObject(parent), m_sliceBytes(std::max(1, sliceBytes))
{
    m_next.setSingleShot(true);
    m_next.setInterval(0);
    connect(&m_next, &QTimer::timeout, this, &SlicedMd5::hashSlice);
}

void SlicedMd5::start(const QByteArray& data)
{
    m_data = data;
    m_offset = 0;
    m_hash.reset();
    m_next.start();
}

void SlicedMd5::stop()
{
    m_next.stop();
    m_data = QByteArray();
    m_offset = 0;
    m_hash.reset();
}

bool SlicedMd5::isRunning() const
{
    return m_next.isActive();
}

QString SlicedMd5::oneShot(const QByteArray& data)
{
    return QString::fromLatin1(Md5::hash(data).toHex());
}

void SlicedMd5::hashSlice()
{
    const qint64 left = qint64(m_data.size()) - m_offset;
    const int length = int(std::min<qint64>(left, m_sliceBytes));
    m_hash.addData(m_data.constData() + m_offset, std::size_t(length));
    m_offset += length;
    if (m_offset < qint64(m_data.size())) {
        m_next.start();
        return;
    }
    const QString md5 = QString::fromLatin1(m_hash.result().toHex());
    m_data = QByteArray();
    m_offset = 0;
    m_hash.reset();
    // Last: the slot may restart this hasher or destroy it.
    Q_EMIT finished(md5);
}
