#pragma once
// The scanner's only top-level window. This first form carries the menus and an
// empty centre; the device table (MainWidget) takes the centre once it exists.

#include <QMainWindow>

#include <memory>

class MainWindow : public QMainWindow {
  Q_OBJECT

public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

private:
  class Impl;
  std::unique_ptr<Impl> impl;
};
