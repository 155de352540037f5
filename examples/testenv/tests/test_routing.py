"""Example test module with platform checks written the old way."""


def setup(device, wanted_platform):
    if device.platform == "a200":
        device.platform = 'BRN-3001'
    if device.os == "Velkar":
        return None
    device.platform = wanted_platform
    return device.platform == "strata" or device.platform == "mystery"
