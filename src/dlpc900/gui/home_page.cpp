/*
 * Builds a scrollable landing page once, in the constructor, and afterwards changes only its
 * update line. Two constant tables supply the card texts and destinations; build_card turns each
 * row into a framed card, and build_hero makes the banner with the action buttons and the update
 * label. Clicks leave the page as signals, card links carrying their destination key. Object names
 * tie the widgets to the style sheet, so both have to change together.
 */
#include "dlpc900/gui/home_page.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/release.hpp"

namespace dlpc900::gui {

namespace {

// Row order is display order and also gives the printed number: the first row becomes "01", the
// fourth "04".
constexpr _HomeItem GETTING_STARTED[] = {
    {"连接设备", "连接 DLPC900 EVM，确认固件、DMD 型号与设备状态。", "device"},
    {"设计图案", "创建 ROI、导入位图，并在画布中检查尺寸、位置与方向。", "pattern"},
    {"编排与同步", "设置曝光、暗时间、循环和触发方式，再完成运行前检查。", "sequence"},
    {"运行与记录", "启动刺激与 Session，保留实验过程、状态和导出结果。", "session"},
};

// Destinations must stay unique within this table, because feature_buttons is keyed by them and a
// repeated key would keep only the later button.
constexpr _HomeItem FEATURES[] = {
    {"图案与 ROI", "支持几何 ROI、位图、灰度、旋转、缩放以及多图案工程管理。", "pattern"},
    {"序列编排", "集中设置帧顺序、曝光、暗时间、位深、强度策略和循环方式。", "sequence"},
    {"触发同步", "配置 TRIG_IN / TRIG_OUT、外部触发和手动触发桥接流程。", "trigger"},
    {"投影方向与光学校准", "管理DMD实际输出方向，并记录人工测量的光学校准结果。", "optics"},
    {"实验记录", "使用 Session 汇总运行事件、性能数据和实验上下文。", "session"},
    {"安全与维护", "在统一状态机和安全限制下完成检查、停止及维护操作。", "safety"},
};

// The selectors match on object names set in the code below. Renaming a widget without its
// selector drops its styling with no error. The sheet is set on the page itself, so it reaches the
// nested widgets too.
const char PAGE_STYLESHEET[] =
    "QScrollArea#HomeScroll, QWidget#HomePageContent { background: #F4F7FB; border: 0; }\n"
    "QFrame#HomeHero { background: #123B66; border: 1px solid #1F568C; border-radius: 14px; }\n"
    "QLabel#HomeBrand { color: #B9D8FF; font-size: 12px; font-weight: 700; }\n"
    "QLabel#HomeTitle { color: #FFFFFF; font-size: 26px; font-weight: 700; }\n"
    "QLabel#HomeTagline { color: #E1EEFF; font-size: 15px; font-weight: 600; }\n"
    "QLabel#HomeSummary { color: #C9DBEE; font-size: 12px; }\n"
    "QLabel#HomeUpdateStatus { color: #C9DBEE; font-size: 11px; padding-top: 4px; }\n"
    "QLabel#HomeSectionTitle { color: #102A43; font-size: 18px; font-weight: 700; "
    "padding-top: 2px; }\n"
    "QFrame#HomeStepCard, QFrame#HomeFeatureCard { background: #FFFFFF; "
    "border: 1px solid #DFE6F0; border-radius: 10px; }\n"
    "QLabel#HomeStepNumber { color: #2563EB; font-size: 13px; font-weight: 700; }\n"
    "QLabel#HomeCardTitle { color: #102A43; font-size: 15px; font-weight: 700; }\n"
    "QLabel#HomeCardDescription { color: #627D98; font-size: 12px; }\n"
    "QPushButton#HomeCardLink { min-height: 24px; padding: 2px 10px; color: #175CD3; "
    "background: #EEF4FF; border: 1px solid #C7DAFF; }\n"
    "QLabel#HomeFooter { color: #829AB1; font-size: 11px; padding: 5px; }\n";

// The parent owns the returned label. The object name is what selects its style rule, and wrapping
// is off unless asked for.
QLabel* label(const QString& text, const char* object_name, QWidget* parent, bool wrap = false) {
  auto* out = new QLabel(text, parent);
  out->setObjectName(QString::fromLatin1(object_name));
  out->setWordWrap(wrap);
  return out;
}

}  // namespace

// The version is settled in the initialiser list because both build_hero and the footer read it
// while the body runs.
CommercialHomePage::CommercialHomePage(const QString& version, QWidget* parent)
    : Page(parent),
      version_(version.isEmpty() ? QString::fromStdString(release::APP_VERSION.get()) : version) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("HomeScroll"));
  // The content follows the viewport's width, which lets wrapped labels reflow; with the
  // horizontal bar switched off, anything wider than the viewport could not be scrolled to.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("HomePageContent"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(18, 16, 18, 20);
  layout->setSpacing(16);

  // The hero is created as a child of the page; adding it to this layout moves it under the
  // content widget, so it scrolls with the rest.
  layout->addWidget(build_hero());

  layout->addWidget(label(QStringLiteral("四步开始实验"), "HomeSectionTitle", content));
  auto* steps = new QGridLayout();
  steps->setHorizontalSpacing(12);
  steps->setVerticalSpacing(12);
  int column = 0;
  for (const _HomeItem& item : GETTING_STARTED) {
    // The column is zero-based and padded to two digits, so column 0 gives "01". A non-empty
    // number is also what makes build_card produce a step card.
    QFrame* card = build_card(item, QStringLiteral("%1").arg(column + 1, 2, 10, QLatin1Char('0')));
    step_cards.push_back(card);
    steps->addWidget(card, 0, column);
    steps->setColumnStretch(column, 1);
    ++column;
  }
  // The grid has no parent until this call, which also moves its cards from the page to the
  // content widget.
  layout->addLayout(steps);

  layout->addWidget(label(QStringLiteral("核心功能"), "HomeSectionTitle", content));
  auto* features = new QGridLayout();
  features->setHorizontalSpacing(12);
  features->setVerticalSpacing(12);
  int index = 0;
  for (const _HomeItem& item : FEATURES) {
    QFrame* card = build_card(item, QString());
    feature_cards.push_back(card);
    // Fills two columns row by row: index 3 lands in row 1, column 1, and six cards take rows 0 to
    // 2.
    features->addWidget(card, index / 2, index % 2);
    ++index;
  }
  features->setColumnStretch(0, 1);
  features->setColumnStretch(1, 1);
  layout->addLayout(features);

  auto* footer = label(utf8(release::PRODUCT_NAME) + QStringLiteral(" v") + version_ +
                           QStringLiteral(" · ") + utf8(release::RIGHTS_LINE),
                       "HomeFooter", content, true);
  footer->setAlignment(Qt::AlignCenter);
  layout->addWidget(footer);

  // The content gets its layout before it is handed over, since QScrollArea does not show a widget
  // whose layout is added later. The scroll area owns the content from here on.
  scroll->setWidget(content);
  setStyleSheet(QString::fromUtf8(PAGE_STYLESHEET));
}

QWidget* CommercialHomePage::build_hero() {
  auto* hero = new QFrame(this);
  hero->setObjectName(QStringLiteral("HomeHero"));
  hero->setMinimumHeight(205);
  auto* layout = new QHBoxLayout(hero);
  layout->setContentsMargins(24, 22, 24, 22);
  layout->setSpacing(24);

  auto* left = new QVBoxLayout();
  left->setSpacing(7);
  left->addWidget(
      label(utf8(release::PRODUCT_NAME) + QStringLiteral("  ·  v") + version_, "HomeBrand", hero));
  left->addWidget(label(QStringLiteral("让 DMD 实验从构想到运行更清晰"), "HomeTitle", hero, true));
  left->addWidget(label(utf8(release::PRODUCT_TAGLINE), "HomeTagline", hero, true));
  left->addWidget(label(QStringLiteral("在一个工作空间中完成图案设计、序列与触发配置、设备运行、"
                                       "实验记录和结果追溯。"),
                        "HomeSummary", hero, true));
  left->addStretch(1);
  // Stretch factors of 3 and 1 give the text column about three quarters of the spare width.
  layout->addLayout(left, 3);

  auto* right = new QVBoxLayout();
  right->setSpacing(8);
  // Each call appends to the right column, so the order of the calls below is the order on screen.
  // The reference captures are fine because the lambda is used only within this function.
  auto button = [&](const QString& text) {
    auto* out = new QPushButton(text, hero);
    out->setMinimumWidth(150);
    right->addWidget(out);
    return out;
  };
  start_button = button(QStringLiteral("开始实验"));
  start_button->setObjectName(QStringLiteral("HomeStartButton"));
  start_button->setProperty("variant", QStringLiteral("primary"));
  new_button = button(QStringLiteral("新建实验"));
  open_button = button(QStringLiteral("打开实验"));
  update_button = button(QStringLiteral("检查更新"));
  // The clicks are connected straight to the page's own signals; the button's checked argument is
  // dropped because these signals take none.
  connect(start_button, &QPushButton::clicked, this,
          &CommercialHomePage::start_experiment_requested);
  connect(new_button, &QPushButton::clicked, this, &CommercialHomePage::new_experiment_requested);
  connect(open_button, &QPushButton::clicked, this, &CommercialHomePage::open_experiment_requested);
  connect(update_button, &QPushButton::clicked, this, &CommercialHomePage::check_update_requested);
  // This text stands until the first set_update_status call, which replaces it through the same
  // label.
  update_label_ = label(QStringLiteral("更新状态：启动后自动检查"), "HomeUpdateStatus", hero, true);
  update_label_->setAccessibleName(QStringLiteral("软件更新状态"));
  right->addWidget(update_label_);
  right->addStretch(1);
  layout->addLayout(right, 1);
  return hero;
}

// An empty number selects the feature variant, which changes the object name, minimum height and
// link text, leaves out the number label and registers the link in feature_buttons.
QFrame* CommercialHomePage::build_card(const _HomeItem& item, const QString& number) {
  const bool step = !number.isEmpty();
  const QString title = QString::fromUtf8(item.title);
  const QString destination = QString::fromLatin1(item.destination);
  auto* card = new QFrame(this);
  card->setObjectName(step ? QStringLiteral("HomeStepCard") : QStringLiteral("HomeFeatureCard"));
  card->setProperty("destination", destination);
  card->setMinimumHeight(step ? 150 : 125);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(6);
  if (step) layout->addWidget(label(number, "HomeStepNumber", card));
  layout->addWidget(label(title, "HomeCardTitle", card));
  // The description takes the spare height, which keeps the link at the bottom edge when cards in
  // a row differ in text length.
  layout->addWidget(label(QString::fromUtf8(item.description), "HomeCardDescription", card, true),
                    1);
  auto* link = new QPushButton(step ? QStringLiteral("进入") : QStringLiteral("打开功能"), card);
  link->setObjectName(QStringLiteral("HomeCardLink"));
  link->setProperty("destination", destination);
  link->setAccessibleName((step ? QStringLiteral("进入") : QStringLiteral("打开")) + title);
  layout->addWidget(link, 0, Qt::AlignLeft);
  // The destination is captured by value, as the click comes long after the item reference and the
  // local string have gone out of scope.
  connect(link, &QPushButton::clicked, this,
          [this, destination] { emit navigate_requested(destination); });
  // Step links stay out of the map: "pattern", "sequence" and "session" occur in both tables and
  // would compete for the same key.
  if (!step) feature_buttons[destination] = link;
  return card;
}

// The raw state and message are stored before a text is chosen, so the getters return them even
// when the state is unknown or its text ignores the message.
void CommercialHomePage::set_update_status(const QString& state, const QString& message) {
  update_state_ = state;
  update_message_ = message;
  // Some states have fixed wording, while "available", "ignored" and "downloading" show the
  // message alone, so an empty message leaves just the prefix. "error" puts its own wording before
  // the message. With version 1.2.0, "up_to_date" gives "当前 v1.2.0 已是最新版". An unknown state falls
  // back to the message, or to "待检查" if that is empty.
  QString text;
  if (state == QLatin1String("disabled"))
    text = QStringLiteral("尚未配置更新服务器");
  else if (state == QLatin1String("checking"))
    text = QStringLiteral("正在检查…");
  else if (state == QLatin1String("up_to_date"))
    text = QStringLiteral("当前 v") + version_ + QStringLiteral(" 已是最新版");
  else if (state == QLatin1String("available") || state == QLatin1String("ignored") ||
           state == QLatin1String("downloading"))
    text = message;
  else if (state == QLatin1String("deferred"))
    text = QStringLiteral("已选择稍后更新");
  else if (state == QLatin1String("cancelling"))
    text = QStringLiteral("正在取消下载…");
  else if (state == QLatin1String("cancelled"))
    text = QStringLiteral("更新下载已取消");
  else if (state == QLatin1String("ready"))
    text = QStringLiteral("更新已校验，等待安装");
  else if (state == QLatin1String("error"))
    text = QStringLiteral("更新检查异常：") + message;
  else if (state == QLatin1String("installing"))
    text = QStringLiteral("正在启动安装程序…");
  else
    text = message.isEmpty() ? QStringLiteral("待检查") : message;
  update_label_->setText(QStringLiteral("更新状态：") + text);
}

}  // namespace dlpc900::gui
