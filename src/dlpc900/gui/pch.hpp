#pragma once
// Precompiled header of the Qt targets: the Qt classes that nearly every page and test uses, one by
// one (never the module umbrellas), the standard headers around them, and the core headers that
// the main window's declaration pulls into every facet (they change seldom, and parsing them costs
// each translation unit several seconds).

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/device.hpp"
#include "dlpc900/domain/session.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/manual_trigger.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/future.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_single_frame.hpp"
