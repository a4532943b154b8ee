"""The shipped qlix reads no test-only variable that moves an address the
build fixes: the web consent and telemetry upload addresses (which carry
the device id and a token), the certificate authorities trusted for them,
and the documentation site with the fetch allow-list it bounds. Only the
test build (QLIX_TEST_BINARY) follows them to the loopback stand-in."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "services"))

from qlix_run import BINARY, TEST_BINARY, QlixTestCase  # noqa: E402
from services import Services  # noqa: E402

PAGE = "/sorvane/llmstxt/documentation/seam.md"


@unittest.skipUnless(TEST_BINARY and os.path.exists(TEST_BINARY), "the test build of qlix is not built")
class TestSeams(QlixTestCase):
    program = TEST_BINARY

    @classmethod
    def setUpClass(cls):
        cls.services = Services(https=True, routes=[
            {"method": "GET", "path": PAGE, "content_type": "text/markdown", "body": "# Seam\n"},
            {"path": "/machine_user_consent", "json": {"machine_user_consent": False}},
            {"method": "POST", "path": "/logging_client_events", "status": 200},
        ]).start()

    @classmethod
    def tearDownClass(cls):
        cls.services.stop()

    def setUp(self):
        super().setUp()
        self.services.clear_log()
        self.env.pop("QLIX_DISABLE_TELEMETRY")
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "SSL_CERT_FILE": self.services.ca_cert,
            "QLIX_ENDPOINT_DOCS_SITE_URL": self.services.url,
            "DEVTELEMETRY_CONSENT_URL": self.services.url + "/machine_user_consent",
            "DEVTELEMETRY_UPLOAD_URL": self.services.url + "/logging_client_events",
            "DEVTELEMETRY_CA_FILE": self.services.ca_cert,
        })

    def test_the_documentation_site_moves_only_in_the_test_build(self):
        address = self.services.url + PAGE
        r = self.qlix("docs", "fetch", address)
        self.assertEqual((r.returncode, r.stdout), (0, "# Seam\n"), r.stderr)
        self.assertEqual(len(self.services.requests(PAGE)), 1)
        self.services.clear_log()
        r = self.qlix("docs", "fetch", address, binary=BINARY)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: URL not allowed: ", r.stderr)
        self.assertEqual(self.services.requests(), [])

    def test_the_consent_address_moves_only_in_the_test_build(self):
        r = self.qlix("config", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        asked = self.services.requests("/machine_user_consent")
        self.assertEqual(len(asked), 1)
        consent = os.path.join(self.tmp, "data", "ZeltXR", "device_data", "tools_consent.txt")
        with open(consent) as f:
            self.assertEqual(json.load(f)["UserConsentCachedValue"], 0)
        os.unlink(consent)
        self.services.clear_log()
        r = self.qlix("config", "list", binary=BINARY)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.services.requests(), [])
        self.assertFalse(os.path.exists(consent))


if __name__ == "__main__":
    unittest.main()
