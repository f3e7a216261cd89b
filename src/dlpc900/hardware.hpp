#pragma once
// Everything the main window takes from the device control layer's hardware side: the device
// command queue, the device tasks with DeviceSnapshot, and the controller contract with its
// simulator.

#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/hardware/controller.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hardware/simulation.hpp"
