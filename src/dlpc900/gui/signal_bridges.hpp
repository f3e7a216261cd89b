#pragma once
// The window's bridge objects: worker results reach the GUI thread as queued signals of these
// QObjects, which the main window owns (and connects to its slots) for the whole run. Workers
// emit them through the window's GuiRelay, so nothing is emitted once the window is closing.

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/workflow_single_frame.hpp"

namespace dlpc900::gui {

// One finished device job on its way to the GUI thread: the step that hands its outcome to the
// submitter's success or error callback.
struct DeviceTaskCompletion {
  std::function<void()> deliver;
};
using DeviceTaskCompletionPtr = std::shared_ptr<const DeviceTaskCompletion>;

using OTFRunResultPtr = std::shared_ptr<const workflow::OTFRunResult>;

class DeviceTaskSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void finished(const dlpc900::gui::DeviceTaskCompletionPtr& completion);
};

class OTFUploadSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void progress(int sent_bytes, int total_bytes);
  void succeeded(const dlpc900::gui::OTFRunResultPtr& result);
  void failed(const std::exception_ptr& error);
};

class FirmwareProjectSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void succeeded(const dlpc900::support::Value& result);
  void failed(const std::exception_ptr& error);
};

class FirmwareDeploymentSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void build_succeeded(const dlpc900::support::Value& result);
  void program_succeeded(const dlpc900::support::Value& result);
  void deploy_succeeded(const dlpc900::support::Value& result);
  void failed(const QString& stage, const std::exception_ptr& error);
};

class AutomaticCalibrationSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void progress(int completed, int total, int gray, const QString& phase);
  void supervision_armed();
  void succeeded(const dlpc900::AutomaticCalibrationResult& result);
  void failed(const std::exception_ptr& error);
};

}  // namespace dlpc900::gui
