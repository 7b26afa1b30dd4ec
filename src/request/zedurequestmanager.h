#pragma once

// The request manager of the picture-to-text service: the translation manager with the
// picture service's base URL ("pictureBaseUrl") and its own commit body.

#include "krequesttavimanager.h"

class ZEduRequestManager : public KRequestTaviManager
{
    Q_OBJECT
public:
    explicit ZEduRequestManager(QObject* parent);

    NivraSerial commit(const QVariantMap& options) override;
    QString baseUrl() override;

protected Q_SLOTS:
    void onCommitFinished(const NivraReply& reply) override;
};
