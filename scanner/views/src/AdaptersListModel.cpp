#include "views/AdaptersListModel.h"

#include "adapters/AdapterWatch.h"

#include <QMetaObject>
#include <QTimer>

#include <utility>
#include <vector>

using tq::adapters::AdapterWatch;
using tq::adapters::Interface;
using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;

// Lives in the GUI thread; every observer call only copies its arguments and posts the
// change to this object, so `interfaces` is touched on the GUI thread alone.
class AdaptersListModel::Impl : public QObject, public AdapterWatch::Observer {
public:
    explicit Impl(AdaptersListModel* owner)
        : model(owner)
    {}

    ~Impl() override
    {
        // First thing: once this returns the watcher calls no more, so no report reaches
        // a half-destroyed object. Changes already posted go with this QObject.
        AdapterWatch::getInstance().unregisterObserver(this);
    }

    void registerWithWatcher() { AdapterWatch::getInstance().registerObserver(this); }

    // ---- observer calls: the watcher's thread (or ours, for the replay at registration)

    void onInterfaceAdded(Interface const& interface) override
    {
        post([this, record = interface]() mutable { add(std::move(record)); });
    }
    void onInterfaceRemoved(std::string const& id) override
    {
        post([this, id] { remove(id); });
    }
    void onEnabledStateChanged(std::string const& id, bool isEnabled) override
    {
        post([this, id, isEnabled] { change(id, [&](Interface& i) { i.isEnabled = isEnabled; }); });
    }
    void onConnectedStateChanged(std::string const& id, bool isConnected) override
    {
        post([this, id, isConnected] { change(id, [&](Interface& i) { i.isConnected = isConnected; }); });
    }
    void onAliasChanged(std::string const& id, std::string const& alias) override
    {
        post([this, id, alias] { change(id, [&](Interface& i) { i.alias = alias; }); });
    }
    void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo> const& infos) override
    {
        post([this, id, infos] { change(id, [&](Interface& i) { i.ipAddressInfos = infos; }); });
    }
    void onGatewaysChanged(std::string const& id, std::vector<IPAddress> const& gateways) override
    {
        post([this, id, gateways] { change(id, [&](Interface& i) { i.gateways = gateways; }); });
    }

    // ---- GUI thread

    int rowOf(std::string const& id) const
    {
        for (std::size_t row = 0; row < interfaces.size(); ++row) {
            if (interfaces[row].id == id) {
                return static_cast<int>(row);
            }
        }
        return -1;
    }

    AdaptersListModel* const model;
    std::vector<Interface> interfaces; // one per listed adapter, in the order added

private:
    // Queued from the watcher's thread, run at once on the GUI thread.
    template <typename F>
    void post(F&& step)
    {
        QMetaObject::invokeMethod(this, std::forward<F>(step), Qt::AutoConnection);
    }

    static bool isListed(Interface const& i)
    {
        return (i.type == Interface::Type::Ethernet || i.type == Interface::Type::WiFi) && !i.isVirtual;
    }

    void add(Interface&& record)
    {
        if (!isListed(record)) {
            return;
        }
        int const n = static_cast<int>(interfaces.size());
        model->beginInsertRows(QModelIndex(), n, n);
        interfaces.push_back(std::move(record));
        model->endInsertRows();
    }

    void remove(std::string const& id)
    {
        int const row = rowOf(id);
        if (row < 0) {
            return;
        }
        model->beginRemoveRows(QModelIndex(), row, row);
        interfaces.erase(interfaces.begin() + row);
        model->endRemoveRows();
    }

    template <typename Apply>
    void change(std::string const& id, Apply const& apply)
    {
        int const row = rowOf(id);
        if (row < 0) {
            return;
        }
        apply(interfaces[static_cast<std::size_t>(row)]);
        QModelIndex const index = model->index(row, 0);
        emit model->dataChanged(index, index, {});
    }
};

AdaptersListModel::AdaptersListModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_impl(new Impl(this))
{
    // Tied to the Impl: dropped when the model goes before the event loop turns.
    QTimer::singleShot(0, m_impl, [impl = m_impl] { impl->registerWithWatcher(); });
}

AdaptersListModel::~AdaptersListModel()
{
    delete m_impl;
}

int AdaptersListModel::rowCount(QModelIndex const& parent) const
{
    // A list: items have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_impl->interfaces.size());
}

QVariant AdaptersListModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() < 0 ||
        index.row() >= static_cast<int>(m_impl->interfaces.size())) {
        return QVariant();
    }
    Interface const& i = m_impl->interfaces[static_cast<std::size_t>(index.row())];
    QString text = QString::fromStdString(i.alias);
    if (!i.isEnabled) {
        text += QStringLiteral(" (disabled)");
    } else if (!i.isConnected) {
        text += QStringLiteral(" (not connected)");
    }
    return text;
}

QModelIndex AdaptersListModel::indexOfInterface(std::string const& id) const
{
    int const row = m_impl->rowOf(id);
    return row < 0 ? QModelIndex() : index(row, 0);
}

Interface const* AdaptersListModel::interfaceAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(m_impl->interfaces.size())) {
        return nullptr;
    }
    return &m_impl->interfaces[static_cast<std::size_t>(row)];
}
