// The serial port backend is filled in with the device link.
