// The main window of the Linux program with its three components: the poll
// timer 时钟1, the Query button 按钮1 and the log box 编辑框1. A click gives
// the timer its period; each tick starts one worker (see app/poll.h).
//
// Threading: the window lives on the main (GUI) thread and every member is
// called there; workers reach it only through append_log_text.
#pragma once

#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <thread>

#include "app/window_layout.h"
#include "log_box/log_box.h"
#include "text/text.h"

namespace fuelcard {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // endpoint_url is the inventory URL the workers query; it must outlive every
  // worker (the program keeps it for the whole process). The window becomes
  // the target of append_log_text; it must outlive the appends in progress
  // (the program never destroys it before the process ends).
  explicit MainWindow(const Text* endpoint_url);
  ~MainWindow() override;

  // A click on 按钮1: the poll timer gets its 1000 ms period; later clicks
  // change nothing.
  void on_query_clicked();
  // A tick of 时钟1: one detached worker starts one query.
  void on_poll_timer();

  // The components, in the order they are made; their object names are the same.
  QTimer* const 时钟1;
  QPushButton* const 按钮1;
  LogBox* const 编辑框1;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend void append_log_text(const Text& text);

  // Sizes the client area so that the outer size, frame included, is
  // window_outer_width x window_outer_height once the frame is known.
  void fit_outer_size();

  const Text* const endpoint_url_;
  const std::thread::id owner_thread_;
};

}  // namespace fuelcard
