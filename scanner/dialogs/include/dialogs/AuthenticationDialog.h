#pragma once
// Switches a unit's HTTP authentication on or off and changes its web password, after the
// user has entered the current password (checked locally against the unit's digest).

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"

#include <QByteArray>
#include <QDialog>

#include <memory>

class RawSenderDelegate;

class AuthenticationDialog : public QDialog {
    Q_OBJECT

public:
    // enabled and hash: the unit's HTTP_AUTH_ENABLE flag and 16-byte HTTP_AUTH_HASH digest;
    // delegate (not owned) sends the write on Apply.
    AuthenticationDialog(bool enabled, QByteArray const& hash, tq::adapters::MacAddress const& mac,
                         tq::adapters::IPAddress const& ip, RawSenderDelegate* delegate, QWidget* parent = nullptr);
    ~AuthenticationDialog() override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
