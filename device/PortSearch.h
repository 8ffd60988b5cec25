#pragma once

#include "device/SerialPort.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Decides whether a port whose device answered the probe with `response` is the one looked
// for. It may use the port before it answers no (to switch the device, say).
using PortAnswerTest = std::function<bool (SerialPort& port, uint16_t response)>;

// The port that a search took, still open, and its name as given; port is null when none
// was taken.
struct FoundPort
{
    std::unique_ptr<SerialPort> port;
    std::string name;
};

// Opens and probes the named ports in their order (a port that does not open fails its
// probe) until one answers and `take` accepts it. Every other port probed is closed at
// once; the ports after the one taken are not touched.
FoundPort findAnsweringPort (const std::vector<std::string>& names, const PortAnswerTest& take);

// Accepts a device of ours in the given mode (DeviceResponse::applicationMode or
// DeviceResponse::bootloaderMode).
PortAnswerTest answersInMode (uint16_t mode);

// Accepts a device of ours in either mode.
bool answersInEitherMode (SerialPort& port, uint16_t response);
