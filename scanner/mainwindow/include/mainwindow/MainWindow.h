#pragma once
// The scanner's only top-level window: the main widget in the centre, a File menu with Quit
// and a Help menu with About and the maker's web site. Restores its geometry and state from
// the settings file at start and stores them when it is destroyed.

#include <QMainWindow>

#include <memory>

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
