// The main window, its components, and the log append that targets it.
//
// Threading: the window and its timer live on the main thread; workers reach
// the window only through append_log_text, which hands the append over with a
// blocking queued call, so the box is changed on the main thread alone and one
// append at a time.
#include "app/main_window.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/gbk_text.h"
#include "app/poll.h"

// After the Qt headers: the X protocol header defines names they use.
#include <xcb/xcb.h>

namespace fuelcard {
namespace {

// The window appends go to. Set before any worker starts; read by workers.
std::atomic<MainWindow*> log_window{nullptr};

// The box's selection is drawn only while it has the keyboard focus: without
// it, selected text is painted like the rest.
void show_selection(LogBox& box, bool shown) {
  QPalette palette = box.palette();
  const QPalette defaults = QApplication::palette(&box);
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(
        group, QPalette::Highlight,
        shown ? defaults.color(group, QPalette::Highlight) : palette.color(QPalette::Base));
    palette.setColor(
        group, QPalette::HighlightedText,
        shown ? defaults.color(group, QPalette::HighlightedText) : palette.color(QPalette::Text));
  }
  box.setPalette(palette);
}

// Qt hands an empty window title to an X window manager as the program's
// name; this puts the empty title back. Nothing on other window systems.
void clear_window_manager_title(QWidget& window) {
  auto* const x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr || window.windowHandle() == nullptr) return;
  xcb_connection_t* const connection = x11->connection();
  const auto atom = [connection](std::string_view name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* const reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  };
  const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  const xcb_atom_t utf8_string = atom("UTF8_STRING");
  if (net_wm_name == XCB_ATOM_NONE || utf8_string == XCB_ATOM_NONE) return;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                      net_wm_name, utf8_string, 8, 0, nullptr);
  xcb_flush(connection);
}

}  // namespace

MainWindow::MainWindow(const Text* endpoint_url)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      时钟1(new QTimer(this)),
      按钮1(new QPushButton(this)),
      编辑框1(new LogBox(this)),
      endpoint_url_(endpoint_url),
      owner_thread_(std::this_thread::get_id()) {
  setWindowTitle(QString());
  setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);
  // Without a frame the client area is the whole outer size; fit_outer_size
  // shrinks it once a window manager reports its frame.
  setFixedSize(window_outer_width, window_outer_height);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  move(screen.x() + (screen.width() - window_outer_width) / 2,
       screen.y() + (screen.height() - window_outer_height) / 2);

  时钟1->setObjectName(QStringLiteral("时钟1"));
  时钟1->setTimerType(Qt::PreciseTimer);
  时钟1->setSingleShot(false);
  时钟1->setInterval(0);
  connect(时钟1, &QTimer::timeout, this, &MainWindow::on_poll_timer);

  按钮1->setObjectName(QStringLiteral("按钮1"));
  按钮1->setText(QStringLiteral("查询"));
  按钮1->setAutoDefault(false);
  按钮1->setDefault(false);
  按钮1->setFocusPolicy(Qt::StrongFocus);
  按钮1->setGeometry(query_button_rect.left, query_button_rect.top, query_button_rect.width,
                     query_button_rect.height);
  connect(按钮1, &QPushButton::clicked, this, &MainWindow::on_query_clicked);

  编辑框1->setObjectName(QStringLiteral("编辑框1"));
  编辑框1->setGeometry(log_box_rect.left, log_box_rect.top, log_box_rect.width,
                       log_box_rect.height);
  编辑框1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  编辑框1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  编辑框1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  编辑框1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  编辑框1->setLineWidth(1);
  编辑框1->setReadOnly(false);
  编辑框1->setTabChangesFocus(true);
  编辑框1->setFocusPolicy(Qt::StrongFocus);
  QPalette box = 编辑框1->palette();
  box.setColor(QPalette::Base, Qt::white);
  box.setColor(QPalette::Text, Qt::black);
  编辑框1->setPalette(box);
  show_selection(*编辑框1, false);
  编辑框1->installEventFilter(this);

  setTabOrder(按钮1, 编辑框1);
  // The focus the window hands on when it is activated, until the user moves it.
  编辑框1->setFocus(Qt::OtherFocusReason);

  log_window.store(this, std::memory_order_release);
}

MainWindow::~MainWindow() {
  MainWindow* self = this;
  log_window.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == 编辑框1 &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    show_selection(*编辑框1, event->type() == QEvent::FocusIn);
  }
  return QWidget::eventFilter(watched, event);
}

bool MainWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
      if (windowTitle().isEmpty()) clear_window_manager_title(*this);
      fit_outer_size();
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::PlatformSurface:
      fit_outer_size();
      break;
    default:
      break;
  }
  return handled;
}

void MainWindow::fit_outer_size() {
  const QWindow* const window = windowHandle();
  if (window == nullptr) return;
  const QMargins frame = window->frameMargins();
  const QSize client(window_outer_width - frame.left() - frame.right(),
                     window_outer_height - frame.top() - frame.bottom());
  if (client != size() && client.isValid()) setFixedSize(client);
}

void MainWindow::on_query_clicked() { set_timer_period(*时钟1, poll_period_ms); }

void MainWindow::on_poll_timer() { start_worker(poll_worker_main, endpoint_url_); }

void append_log_text(const Text& text) {
  MainWindow* const window = log_window.load(std::memory_order_acquire);
  if (window == nullptr) return;
  const QString unicode = gbk_to_qstring(text);
  if (std::this_thread::get_id() == window->owner_thread_) {
    window->编辑框1->append_at_end(unicode);
    return;
  }
  // Runs on the window's thread while this one waits; a window destroyed
  // before it runs drops the append and releases the wait.
  QMetaObject::invokeMethod(
      window, [window, &unicode] { window->编辑框1->append_at_end(unicode); },
      Qt::BlockingQueuedConnection);
}

}  // namespace fuelcard
