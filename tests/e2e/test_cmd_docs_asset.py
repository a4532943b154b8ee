"""`qlix docs` and `qlix asset` against the HTTPS services stand-in (route
script tests/services/routes/docs_assets.json): every output form as a
golden file, the error table, the requests each command sends, and fetch
addresses outside the page tree that must send nothing."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "services"))

from qlix_run import BINARY, TEST_BINARY, QlixTestCase  # noqa: E402
from services import Services  # noqa: E402

GOLDEN_DIR = os.path.join(HERE, "golden", "docs")
ROUTES = os.path.join(HERE, "..", "services", "routes", "docs_assets.json")


class DocsAssetCase(QlixTestCase):
    program = TEST_BINARY  # its documentation site moves to the stand-in

    @classmethod
    def setUpClass(cls):
        cls.services = Services(https=True, routes_file=ROUTES).start()

    @classmethod
    def tearDownClass(cls):
        cls.services.stop()

    def setUp(self):
        super().setUp()
        self.services.clear_log()
        # Each test may put routes of its own first; the script's come back after it.
        with open(ROUTES) as f:
            self.addCleanup(self.services.set_routes, json.load(f)["routes"])
        self.env.update({
            "SSL_CERT_FILE": self.services.ca_cert,
            "QLIX_ENDPOINT_QUARNE_API_BASE_URL": self.services.url,
            "QLIX_ENDPOINT_DOCS_SITE_URL": self.services.url,
            "QLIX_ENDPOINT_ZELT_API_BASE_URL": self.services.url,
            "QLIX_NO_KEYRING": "1",
        })

    def golden(self, name, text):
        """Compares `text` (the stand-in's address as {url}) with
        golden/docs/NAME; QLIX_UPDATE_GOLDEN=1 writes the file instead."""
        text = text.replace(self.services.url, "{url}").replace(self.services.url.replace("https://", ""), "{host}")
        path = os.path.join(GOLDEN_DIR, name)
        if os.environ.get("QLIX_UPDATE_GOLDEN") == "1":
            os.makedirs(GOLDEN_DIR, exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return
        with open(path, encoding="utf-8") as f:
            self.assertEqual(text, f.read(), "output differs from golden/docs/%s" % name)

    def ok(self, *args, **kw):
        r = self.qlix(*args, **kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def fails(self, *args, text, status=1):
        r = self.qlix(*args)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertIn(text, r.stderr)
        return r

    def first(self, route):
        self.services.add_route(route, first=True)


class DocsSearch(DocsAssetCase):
    def test_layouts(self):
        table = self.ok("docs", "search", "adb setup")
        self.golden("search.table", table.stdout)
        self.assertEqual(self.ok("docs", "search", "adb setup", "-o", "plain").stdout, table.stdout)
        self.golden("search.json", self.ok("docs", "search", "adb setup", "-o", "JSON").stdout)
        # The program-wide JSON flag asks for the same document.
        self.golden("search.json", self.ok("--json", "docs", "search", "adb setup").stdout)
        self.assertEqual(self.ok("docs", "search", "nothing at all").stdout,
                         "# Documentation Search Results\n\nQuery: \"nothing at all\"\n\nFound 0 result(s).\n\n")

    def test_category_and_query_pairs(self):
        self.ok("docs", "search", "hands & eyes", "-c", "unity")
        self.ok("docs", "search", "x")
        first, second = self.services.requests("/doc-search/")
        self.assertEqual(first["query_text"], "zelt_product_group=SORVANE_OS&environment=unity-docs-semantic-v4"
                                              "&user_query=hands+%26+eyes&document_category=UNITY")
        self.assertNotIn("document_category", second["query"])
        self.assertEqual(first["headers"]["x-api-version"], "1.0.0")
        self.assertTrue(first["headers"]["authorization"].startswith("Bearer "))

    def test_usage_and_category_errors(self):
        self.fails("docs", "search", "x", "-c", "games",
                   text="Error: Unknown document category: games. Valid categories: ALL, UNITY")
        self.assertEqual(self.services.requests(), [])
        self.fails("docs", "search", "x", "-o", "yaml", text="Unknown output format: yaml", status=2)
        self.fails("docs", "search", text="query", status=2)
        self.fails("docs", text="Usage: qlix docs", status=2)

    def test_status_table(self):
        for status, text in [(401, "Error: Authentication failed\n"),
                             (404, "Error: Search failed: QUARNE API request failed with status: 404 Not Found\n"),
                             (429, "Error: Search failed: QUARNE API request failed with status: 429 Too Many Requests\n"),
                             (503, "Error: Search failed: QUARNE API request failed with status: 503 Service Unavailable\n")]:
            with self.subTest(status=status):
                self.first({"path": "/doc-search/", "status": status, "json": {"results": []}, "times": 1})
                r = self.fails("docs", "search", "x", text=text)
                self.assertTrue(r.stderr.endswith(text), r.stderr)


class DocsFetch(DocsAssetCase):
    def test_short_path_and_site_address(self):
        page = "# Android Debug Bridge\n\nConnect the headset with a cable and run `adb devices`.\n"
        self.assertEqual(self.ok("docs", "fetch", "documentation/unity/ts-adb.md").stdout, page)
        site = self.services.url + "/sorvane/documentation/unity/ts-adb"
        for address in (site, site + "/", site + ".md"):
            with self.subTest(address=address):
                self.assertEqual(self.ok("docs", "fetch", address).stdout, page)
        paths = {r["path"] for r in self.services.requests()}
        self.assertEqual(paths, {"/sorvane/llmstxt/documentation/unity/ts-adb.md"})

    def test_missing_page(self):
        r = self.fails("docs", "fetch", "documentation/none.md", text="Error: Failed to read response: HTTP 404 Not Found for ")
        self.assertIn("/sorvane/llmstxt/documentation/none.md", r.stderr)

    def test_hostile_addresses_send_nothing(self):
        self.first({"path": "/sorvane/llmstxt/jump.md", "status": 302, "headers": {"Location": "/private/keys"}})
        for address in ("https://elsewhere.invalid/sorvane/llmstxt/x.md",
                        "../../private/keys",
                        "%2e%2e/%2e%2e/private/keys",
                        self.services.url.replace("https://", "http://") + "/sorvane/llmstxt/x.md"):
            with self.subTest(address=address):
                self.fails("docs", "fetch", address, text="Error: URL not allowed: ")
        self.assertEqual(self.services.requests(), [])
        self.fails("docs", "fetch", "jump.md", text="Error: URL not allowed: %s/private/keys" % self.services.url)
        self.assertEqual(self.services.requests("/private/keys"), [])


class DocsApi(DocsAssetCase):
    def test_search_forms(self):
        self.golden("api-search.table", self.ok("docs", "api-search", "QMVInput").stdout)
        self.golden("api-search.plain", self.ok("docs", "api-search", "QMVInput", "-o", "plain").stdout)
        self.golden("api-search.json", self.ok("docs", "api-search", "QMVInput", "-o", "json").stdout)
        self.assertEqual(self.ok("docs", "api-search", "NoSuchThing", "-p", "Unity").stdout,
                         "No results found for 'NoSuchThing' in Unity\n")
        self.assertEqual(self.ok("docs", "api-search", "NoSuchThing", "-o", "plain").stdout, "")
        self.ok("docs", "api-search", "x", "-p", "UNREAL_UE5", "-n", "0")
        last = self.services.requests("/api-doc-search")[-1]
        self.assertEqual(last["query_text"], "query=x&limit=0&platform=UNREAL_UE5")

    def test_details_forms(self):
        self.golden("api-details.plain", self.ok("docs", "api-details", "QMVInput").stdout)
        self.golden("api-details.json", self.ok("docs", "api-details", "QMVInput", "-o", "json").stdout)
        self.fails("docs", "api-details", "Nope", text="Error: Section not found: Nope\n")

    def test_errors(self):
        self.fails("docs", "api-search", "x", "-p", "ue5",
                   text="Error: Unknown engine: ue5. Valid engines: unity, unreal_ue4, unreal_ue5\n")
        self.fails("docs", "api-search", "x", "-n", "-1", text="max-results", status=2)
        self.first({"path": "/api-doc-search", "status": 401, "times": 1})
        self.fails("docs", "api-search", "x", text="Error: Authentication failed\n")
        self.first({"path": "/api-doc-detail", "status": 500, "times": 1})
        self.fails("docs", "api-details", "x", text="Error: API request failed: HTTP 500 Internal Server Error\n")

    def test_stats_forms(self):
        self.golden("api-stats.table", self.ok("docs", "api-stats").stdout)
        self.golden("api-stats.json", self.ok("docs", "api-stats", "-o", "json").stdout)
        # The program-wide --json asks for the same document.
        for asked in (["--json", "docs", "api-stats"], ["docs", "api-stats", "--json"]):
            self.golden("api-stats.json", self.ok(*asked).stdout)
        self.golden("api-stats.plain", self.ok("docs", "api-stats", "-o", "plain").stdout)


class AssetSearch(DocsAssetCase):
    def test_forms(self):
        self.golden("asset.table", self.ok("asset", "search", "red car").stdout)
        self.golden("asset.plain", self.ok("asset", "search", "red car", "-o", "plain").stdout)
        self.golden("asset.json", self.ok("--format", "plain", "asset", "search", "red car", "-o", "json").stdout)
        body = self.services.requests("/zelt_pellin_v2_search_sync")[0]
        self.assertEqual(body["body"], '{"search_text":"red car","top_k":"5"}')
        self.assertTrue(body["headers"]["authorization"].startswith("OAuth "))

    def test_nothing_found_in_every_form(self):
        for output in ("table", "plain"):
            self.assertEqual(self.ok("asset", "search", "nothing", "-o", output).stdout,
                             'No assets found matching "nothing"\n')
        self.assertEqual(json.loads(self.ok("asset", "search", "nothing", "-o", "json").stdout),
                         {"query": "nothing", "requested_count": 5, "assets": []})

    def test_any_count_is_sent_as_given_and_auth_falls_back(self):
        for count in ("0", "25", "50", "4294967295"):
            with self.subTest(count=count):
                r = self.ok("-v", "asset", "search", "chair", "-c", count, "-o", "json")
                self.assertEqual(json.loads(r.stdout)["requested_count"], int(count))
                self.assertIn("Auth unavailable (No authentication token found.\n"
                              "Please authenticate first: qlix auth login)", r.stderr)
                self.assertEqual(self.services.requests("/zelt_pellin_v2_search_sync")[-1]["json"]["top_k"], count)

    def test_a_client_that_cannot_be_built_fails_at_construction(self):
        # The HTTP library cannot be loaded: nothing is sent.
        bad = os.path.join(self.tmp, "badlib")
        os.makedirs(bad)
        with open(os.path.join(bad, "libcurl.so.4"), "w") as f:
            f.write("not a library")
        before = len(self.services.requests("/zelt_pellin_v2_search_sync"))
        r = self.qlix("asset", "search", "chair", env={"LD_LIBRARY_PATH": bad})
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertTrue(r.stderr.startswith("Error: Failed to initialize asset search\n"), r.stderr)
        self.assertIn("cannot load libcurl", r.stderr)
        self.assertEqual(len(self.services.requests("/zelt_pellin_v2_search_sync")), before)

    def test_the_server_does_not_start_without_its_http_client(self):
        # The server builds its documentation client when it starts; when
        # that fails (here the HTTP library cannot be loaded) the start-up
        # ends with that error and nothing is served.
        server = os.path.join(os.path.dirname(BINARY), "nuvik-dev-mcp")
        bad = os.path.join(self.tmp, "badlib")
        os.makedirs(bad)
        with open(os.path.join(bad, "libcurl.so.4"), "w") as f:
            f.write("not a library")
        env = dict(self.env, LD_LIBRARY_PATH=bad)
        messages = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "e2e-client", "version": "0.1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "zelt_assets_search", "arguments": {"prompt": "red car"}}},
        ]
        proc = subprocess.run([server], input="".join(json.dumps(m) + "\n" for m in messages), env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, "")
        self.assertIn("\nError: HTTP request failed: cannot load libcurl", proc.stderr)
        self.assertEqual(self.services.requests("/zelt_pellin_v2_search_sync"), [])

    def test_failed_profile_exchange_falls_back_and_logs_no_token(self):
        r = self.ok("-vvv", "asset", "search", "chair", "-o", "json",
                    env={"QLIX_TOKEN": "acct-secret-token", "QLIX_ENDPOINT_ZELT_XGH_GRAPHAPI_BASE": self.services.url})
        self.assertIn("Auth unavailable (Failed to get profile token for graph.zelt.example.\n"
                      "This typically happens if your Zelt account doesn't have a Sorvane VR profile.\n"
                      "Please set up a Trelk device or create a Sorvane profile first.: ", r.stderr)
        self.assertIn("=== DEBUG: curl-compatible command ===", r.stderr)
        sent = self.services.requests("/zelt_pellin_v2_search_sync")[-1]["headers"]["authorization"]
        self.assertNotIn("acct-secret-token", r.stderr)
        self.assertNotIn(sent.split(" ", 1)[1], r.stderr)

    def test_service_errors(self):
        self.first({"path": "/zelt_pellin_v2_search_sync", "times": 1,
                    "json": {"error": {"error_subcode": 4778001, "message": "no"}}})
        r = self.fails("asset", "search", "x", text="Error: Failed to search for assets\n")
        self.assertIn("Permission denied: Your account does not have access to this feature", r.stderr)
        self.first({"path": "/zelt_pellin_v2_search_sync", "times": 1, "status": 429, "body": "{}"})
        r = self.fails("asset", "search", "x", text="Error: Failed to search for assets\n")
        self.assertIn("API error: Rate limited: retry after 60 seconds", r.stderr)


if __name__ == "__main__":
    unittest.main()
