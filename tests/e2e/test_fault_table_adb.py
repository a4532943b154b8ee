"""The fault-injection table through the adb program (see fault_table.py)."""
import unittest

from device_e2e import CliBackend, DeviceCase
from fault_table import FaultTableCases, add_raw_shell_rows, add_rows


@add_rows
class FaultTableAdbProgram(CliBackend, FaultTableCases, DeviceCase):
    pass


@add_raw_shell_rows
class FaultTableAdbProgramRawShell(CliBackend, FaultTableCases, DeviceCase):
    FIXTURES = FaultTableCases.RAW_SHELL_FIXTURES


if __name__ == "__main__":
    unittest.main()
