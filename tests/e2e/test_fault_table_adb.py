"""The fault-injection table through the adb program (see fault_table.py)."""
import unittest

from device_e2e import CliBackend, DeviceCase
from fault_table import FaultTableCases, add_rows


@add_rows
class FaultTableAdbProgram(CliBackend, FaultTableCases, DeviceCase):
    pass


if __name__ == "__main__":
    unittest.main()
