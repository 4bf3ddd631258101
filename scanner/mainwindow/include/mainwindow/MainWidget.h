#pragma once
// The central widget of the main window: adapter and address choice, Refresh, the device
// count, the Firmware Update and Retrieve Logs buttons and the device table. Everything it
// does lives in its Impl (src/MainWidgetImpl.h).

#include <QWidget>

#include <memory>

class QMouseEvent;

class MainWidget : public QWidget {
    Q_OBJECT

public:
    explicit MainWidget(QWidget* parent = nullptr);
    ~MainWidget() override;

    class Impl;

protected:
    // The base behaviour, then the table's selection is cleared.
    void mousePressEvent(QMouseEvent* event) override;

private:
    friend struct MainWidgetTestAccess;
    std::unique_ptr<Impl> m_impl;
};
