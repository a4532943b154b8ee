"""The fault-injection table through the built-in protocol client (see
fault_table.py)."""
import unittest

from device_e2e import DeviceCase, ProtocolBackend
from fault_table import FaultTableCases, add_raw_shell_rows, add_rows


@add_rows
class FaultTableProtocol(ProtocolBackend, FaultTableCases, DeviceCase):
    pass


@add_raw_shell_rows
class FaultTableProtocolRawShell(ProtocolBackend, FaultTableCases, DeviceCase):
    FIXTURES = FaultTableCases.RAW_SHELL_FIXTURES


if __name__ == "__main__":
    unittest.main()
