"""Stand-in for the device-connection library lintor."""
