/*
 * Opens and probes each named port in turn and hands back the first whose probe succeeds and whose
 * answer the caller's test accepts; the two tests supplied accept by the mode code the device
 * reports.
 */
#include "device/PortSearch.h"

#include "device/DeviceCommands.h"

FoundPort findAnsweringPort (const std::vector<std::string>& names, const PortAnswerTest& take)
{
    for (const auto& name : names)
    {
        // A port passed over is destroyed at the end of its iteration, which closes it through the
        // destructor; only the port returned leaves the loop still open.
        auto port = std::make_unique<SerialPort> (name);
        port->open(); // a port that does not open fails the probe
        uint16_t response = 0;
        if (probeDevice (*port, response) == DeviceResult::ok && take (*port, response))
            return { std::move (port), name };
    }
    return {};
}

PortAnswerTest answersInMode (uint16_t mode)
{
    return [mode] (SerialPort&, uint16_t response) { return response == mode; };
}

bool answersInEitherMode (SerialPort&, uint16_t response)
{
    return response == DeviceResponse::bootloaderMode || response == DeviceResponse::applicationMode;
}
