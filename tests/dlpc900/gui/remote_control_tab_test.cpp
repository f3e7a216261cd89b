// The remote-control page against a real server on 127.0.0.1: starting and stopping, the LAN
// confirmation, a port in use, the token kept out of every line, the log of answered requests
// and dispatch results, and the project settings.
#include "dlpc900/gui/remote_control_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextDocument>
#include <QtTest/QTest>
#include <atomic>
#include <thread>

#include "dlpc900/support/json.hpp"
#include "gui_test_support.hpp"
#include "raw_http_client.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
using gui::RemoteCommandRequestPtr;
using gui::RemoteControlTab;

class RemotePageTest : public GuiTest {
 protected:
  std::unique_ptr<RemoteControlTab> make_page() {
    auto page = std::make_unique<RemoteControlTab>();
    page->resize(1100, 760);
    page->show();
    return page;
  }
  static QStringList log_lines(const RemoteControlTab& page) {
    return page.log_view->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // Waits (processing events) until the log has `count` lines.
  static bool log_reaches(const RemoteControlTab& page, int count) {
    return QTest::qWaitFor([&] { return log_lines(page).size() >= count; }, kHangTimeoutMs);
  }
  static std::string request(const RemoteControlTab& page, std::string_view method,
                             std::string_view path, std::string_view body = {}) {
    std::string text = std::string(method) + " /api/v1" + std::string(path) +
                       " HTTP/1.0\r\nAuthorization: Bearer " + page.token().toStdString() + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return round_trip(page.port_spin->value(), text + "\r\n" + std::string(body));
  }
};

TEST_F(RemotePageTest, StartsWithTheDefaultsLogsRequestsAndNeverShowsTheToken) {
  auto page = make_page();
  QSignalSpy running(page.get(), &RemoteControlTab::running_changed);
  QSignalSpy edited(page.get(), &RemoteControlTab::content_changed);
  EXPECT_EQ(page->host_edit->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(page->port_spin->value(), 8765);
  EXPECT_FALSE(page->lan_check->isChecked());
  EXPECT_EQ(page->rate_spin->value(), 20);
  EXPECT_EQ(page->token().size(), 43);
  EXPECT_EQ(page->token_edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page->status_badge->text(), QStringLiteral("远程 API：已停止"));
  EXPECT_FALSE(page->stop_btn->isEnabled());

  // Another test program may hold 8765 on this machine.
  const int port = free_loopback_port();
  page->port_spin->setValue(port);
  QTest::mouseClick(page->start_btn, Qt::LeftButton);
  ASSERT_TRUE(page->running());
  EXPECT_EQ(running.count(), 1);
  EXPECT_TRUE(running.last()[0].toBool());
  const QString url = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port);
  EXPECT_EQ(page->base_url(), url);
  EXPECT_EQ(page->status_badge->text(), QStringLiteral("远程 API：RUNNING"));
  EXPECT_EQ(page->address_label->text(), QStringLiteral("地址：") + url);
  for (QWidget* field : std::initializer_list<QWidget*>{
           page->host_edit, page->port_spin, page->lan_check, page->rate_spin,
           page->regenerate_token_btn, page->start_btn})
    EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
  EXPECT_TRUE(page->copy_token_btn->isEnabled());
  EXPECT_EQ(page->example_box->toPlainText(),
            "curl -H \"Authorization: Bearer <TOKEN>\" \"" + url +
                "/status\"\ncurl -X POST -H \"Authorization: Bearer <TOKEN>\" -H \"Content-Type: "
                "application/json\" -d \"{}\" \"" +
                url + "/sequence/start\"");
  ASSERT_EQ(log_lines(*page).size(), 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[START\\] ") + QRegularExpression::escape(url) +
                                 QStringLiteral(" · token fingerprint [0-9a-f]{12}$"))
                  .match(log_lines(*page)[0])
                  .hasMatch())
      << log_lines(*page)[0].toStdString();

  // A status read and a command whose id tries to forge a second log line.
  page->update_snapshot(support::Map{{"device_state", "ready"}});
  EXPECT_EQ(parse_reply(request(*page, "GET", "/status")).status, 200);
  ASSERT_TRUE(log_reaches(*page, 2));
  EXPECT_TRUE(
      log_lines(*page)[1].startsWith(QStringLiteral("[200] 127.0.0.1 · GET /api/v1/status")));

  std::vector<RemoteCommandRequestPtr> commands;
  QObject::connect(page.get(), &RemoteControlTab::command_requested, page.get(),
                   [&](const RemoteCommandRequestPtr& r) { commands.push_back(r); });
  const Reply accepted = parse_reply(
      request(*page, "POST", "/sequence/pause", R"({"request_id":"r1\r\n[DISPATCH] x"})"));
  EXPECT_EQ(accepted.status, 202);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !commands.empty(); }, kHangTimeoutMs));
  EXPECT_EQ(commands[0]->command, RemoteCommand::SEQUENCE_PAUSE);
  page->record_dispatch_result(commands[0], false,
                               QStringLiteral("Pause 仅允许 RUNNING，当前为 ready"));
  ASSERT_TRUE(log_reaches(*page, 4));
  const QStringList lines = log_lines(*page);
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "[REJECT] r1\\x0d\\n[DISPATCH] x · sequence.pause · Pause 仅允许 RUNNING，当前为 ready")))
      << page->log_view->toPlainText().toStdString();
  EXPECT_EQ(
      lines
          .filter(QRegularExpression(QStringLiteral("^\\[202\\] 127\\.0\\.0\\.1 · POST "
                                                    "/api/v1/sequence/pause · r1\\\\x0d\\\\n")))
          .size(),
      1);

  page->_on_copy_token();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("请先停止服务"));
    page->_on_regenerate_token();
  }
  save_screenshot(*page, "remote_control_page");

  QTest::mouseClick(page->stop_btn, Qt::LeftButton);
  EXPECT_FALSE(page->running());
  EXPECT_EQ(running.count(), 2);
  EXPECT_EQ(log_lines(*page).last(), QStringLiteral("[STOP] 远程 API 已停止"));
  EXPECT_EQ(page->status_badge->text(), QStringLiteral("远程 API：已停止"));
  EXPECT_EQ(page->address_label->text(), QStringLiteral("地址：—"));
  EXPECT_TRUE(page->example_box->toPlainText().isEmpty());
  EXPECT_TRUE(refuses_connections(port));

  const QString old_token = page->token();
  QTest::mouseClick(page->regenerate_token_btn, Qt::LeftButton);
  EXPECT_NE(page->token(), old_token);
  EXPECT_EQ(log_lines(*page).last(),
            QStringLiteral("[TOKEN] 已重新生成 · fingerprint ") +
                QString::fromStdString(remote_token_fingerprint(page->token().toStdString())));
  for (const QString& token : {old_token, page->token()})
    EXPECT_FALSE(page->log_view->toPlainText().contains(token));
  EXPECT_EQ(edited.count(), 1);  // the port
}

TEST_F(RemotePageTest, RefusedSettingsAPortInUseAndACancelledLanConfirmationStayStopped) {
  auto page = make_page();
  QSignalSpy running(page.get(), &RemoteControlTab::running_changed);
  // LAN off with a non-loopback host.
  page->host_edit->setText(QStringLiteral("192.0.2.10"));
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("远程 API 配置无效"), [](const auto& r) {
      EXPECT_EQ(r.text, QStringLiteral("非回环地址必须显式启用局域网访问"));
      return gui::default_answer(r);
    });
    EXPECT_FALSE(page->start_server());
  }
  // LAN on with that host asks first; Cancel (also the default) leaves it stopped.
  page->lan_check->setChecked(true);
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("确认局域网监听"), [](const auto& r) {
      EXPECT_EQ(r.default_button, QMessageBox::Cancel);
      EXPECT_EQ(r.buttons, QMessageBox::Ok | QMessageBox::Cancel);
      // This build runs on Linux: the firewall to check is the system's own.
      EXPECT_TRUE(r.text.contains(QStringLiteral("请同时确认系统防火墙和网络环境。")))
          << r.text.toStdString();
      return gui::default_answer(r);
    });
    QTest::mouseClick(page->start_btn, Qt::LeftButton);
  }
  // LAN on with the loopback host starts without asking and listens on loopback only.
  page->host_edit->setText(QStringLiteral("127.0.0.1"));
  const int port = free_loopback_port();
  page->port_spin->setValue(port);
  ASSERT_TRUE(page->start_server());
  EXPECT_EQ(page->base_url(), QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port));

  // A second page on the same port cannot listen.
  auto second = make_page();
  second->port_spin->setValue(port);
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("远程 API 启动失败"), [&](const auto& r) {
      EXPECT_TRUE(r.text.startsWith(QStringLiteral("无法监听 127.0.0.1:%1：").arg(port)))
          << r.text.toStdString();
      return gui::default_answer(r);
    });
    QTest::mouseClick(second->start_btn, Qt::LeftButton);
  }
  EXPECT_FALSE(second->running());
  EXPECT_EQ(second->status_badge->text(), QStringLiteral("远程 API：已停止"));
  EXPECT_TRUE(second->log_view->toPlainText().isEmpty());
  EXPECT_EQ(running.count(), 1);
}

TEST_F(RemotePageTest, ProjectSettingsRoundTripAndLoadingStopsTheServerQuietly) {
  auto page = make_page();
  QSignalSpy edited(page.get(), &RemoteControlTab::content_changed);
  QSignalSpy running(page.get(), &RemoteControlTab::running_changed);
  const support::Map defaults = page->get_project_state();
  EXPECT_EQ(support::dump_json(defaults),
            R"({"host": "127.0.0.1", "port": 8765, "allow_lan": false, )"
            R"("rate_limit_per_second": 20, "auto_start": false})");

  page->port_spin->setValue(free_loopback_port());
  ASSERT_TRUE(page->start_server());
  const int edits = edited.count();
  page->set_project_state(support::Map{{"host", "127.0.0.1"},
                                       {"port", 0},
                                       {"allow_lan", true},
                                       {"rate_limit_per_second", "7"},
                                       {"auto_start", true}});
  EXPECT_FALSE(page->running());
  EXPECT_EQ(log_lines(*page).last(), QStringLiteral("[STOP] 远程 API 已停止"));
  EXPECT_FALSE(running.last()[0].toBool());
  EXPECT_EQ(edited.count(), edits);
  EXPECT_TRUE(page->lan_check->isChecked());
  EXPECT_EQ(page->rate_spin->value(), 7);
  EXPECT_EQ(page->port_spin->value(), 8765);  // a stored 0 names no port: the default

  // Nothing running: the state still announces itself; a bad state changes no field.
  const int announcements = running.count();
  EXPECT_THROW(page->set_project_state(support::Map{{"port", "eighty"}}), Error);
  EXPECT_EQ(running.count(), announcements + 1);
  EXPECT_EQ(page->rate_spin->value(), 7);

  // An invalid host fails the save and is an edit of the project.
  QTest::keyClicks(page->host_edit, QStringLiteral("x"));
  EXPECT_GT(edited.count(), edits);
  EXPECT_THROW(page->get_project_state(), ValueError);
}

// Token-less floods, which any web page in the operator's browser can send, on the real server:
// repeated refusals are counted on one line, a flood whose refusals all differ keeps only the
// newest lines, and a path of any length takes a line of bounded length.
TEST_F(RemotePageTest, AFloodOfRefusalsIsCountedAndTheLogStaysBounded) {
  auto page = make_page();
  page->port_spin->setValue(free_loopback_port());
  ASSERT_TRUE(page->start_server());
  const int port = page->port_spin->value();
  constexpr int kFlood = 2000;
  // Sends the flood from a thread of its own while the GUI thread runs its event loop, until
  // `done` holds for the log.
  auto flood = [&](auto path_of, auto done) {
    std::thread requests([&] {
      for (int i = 0; i < kFlood; ++i) round_trip(port, "POST " + path_of(i) + " HTTP/1.0\r\n\r\n");
    });
    const bool shown = QTest::qWaitFor(done, kHangTimeoutMs);
    requests.join();
    return shown;
  };

  // One path again and again: 401 until the second's budget is spent, then 429.
  const QRegularExpression refusal(
      QStringLiteral("^\\[(401|429)\\] 127\\.0\\.0\\.1 · POST /api/v1/sequence/stop · "
                     "(authentication failed|rate limit exceeded)(?: ×(\\d+))?$"));
  auto refusals_counted = [&] {
    qint64 total = 0;
    for (const QString& line : log_lines(*page).mid(1)) {
      const QRegularExpressionMatch m = refusal.match(line);
      if (!m.hasMatch()) return qint64{-1};
      total += m.captured(3).isEmpty() ? 1 : m.captured(3).toLongLong();
    }
    return total;
  };
  ASSERT_TRUE(flood([](int) { return std::string("/api/v1/sequence/stop"); },
                    [&] { return refusals_counted() == kFlood; }))
      << refusals_counted() << "\n"
      << page->log_view->toPlainText().toStdString();
  // The answers alternate between the two refusals as the budget's window slides: one line
  // each, with its count, after the start line.
  EXPECT_EQ(log_lines(*page).size(), 3) << page->log_view->toPlainText().toStdString();
  page->resize(1320, 900);
  save_screenshot(*page, "remote_control_page_flood");
  // An answered request ends the run: the next refusal takes a line of its own again.
  EXPECT_EQ(parse_reply(request(*page, "GET", "/status")).status, 200);
  ASSERT_TRUE(log_reaches(*page, 4));
  round_trip(port, "POST /api/v1/sequence/stop HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(log_reaches(*page, 5));
  EXPECT_TRUE(refusal.match(log_lines(*page).last()).hasMatch());
  EXPECT_FALSE(log_lines(*page).last().contains(QStringLiteral(" ×")));

  // Every refusal on a path of its own: only the newest lines stay.
  const std::string last = "/api/v1/x/" + std::to_string(kFlood - 1);
  ASSERT_TRUE(flood(
      [](int i) { return "/api/v1/x/" + std::to_string(i); },
      [&] { return log_lines(*page).last().contains(QString::fromStdString(last + " · ")); }));
  EXPECT_EQ(page->log_view->document()->blockCount(), RemoteControlTab::MAX_LOG_LINES);
  const QStringList lines = log_lines(*page);
  EXPECT_TRUE(lines.first().contains(QString::fromStdString(
      "/api/v1/x/" + std::to_string(kFlood - RemoteControlTab::MAX_LOG_LINES) + " · ")))
      << lines.first().toStdString();

  // A path of 6000 characters.
  round_trip(port, "GET /" + std::string(6000, 'p') + " HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_lines(*page).last().contains(QChar(0x2026)); },
                              kHangTimeoutMs));
  EXPECT_LT(log_lines(*page).last().size(), RemoteControlTab::MAX_LOG_FIELD_CHARS + 100);
  // What the view holds stays within its lines of bounded length.
  EXPECT_LT(page->log_view->document()->characterCount(),
            RemoteControlTab::MAX_LOG_LINES * (RemoteControlTab::MAX_LOG_FIELD_CHARS + 100));

  // The page's own lines follow the counted ones.
  page->stop_server();
  EXPECT_EQ(log_lines(*page).last(), QStringLiteral("[STOP] 远程 API 已停止"));
}

}  // namespace
}  // namespace dlpc900::testing
