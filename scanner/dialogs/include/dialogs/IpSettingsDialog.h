#pragma once
// Edits the static IPv4 settings of one unit (normal or redundant network mode) and, on Ok,
// writes them to the unit in one raw request when they are valid.

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"
#include "varn_models/DiscoveredDevice.h"

#include <QDialog>

#include <memory>

class RawSenderDelegate;

class IpSettingsDialog : public QDialog {
    Q_OBJECT

public:
    // The record's MAC and IP address, its NETHOST_IP and NETHOST_IP_R settings and network
    // mode; delegate (not owned) sends the write. The write (or the invalid-settings message)
    // happens on accepted, before any connection the caller makes afterwards.
    IpSettingsDialog(tq::adapters::MacAddress const& mac, tq::adapters::IPAddress const& ip,
                     tq::varn::IpSettings const& settings, tq::varn::RedundantIpSettings const& redundantSettings,
                     bool redundantMode, RawSenderDelegate* delegate, QWidget* parent = nullptr);
    ~IpSettingsDialog() override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
