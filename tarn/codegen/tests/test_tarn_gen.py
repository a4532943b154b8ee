#!/usr/bin/env python3
"""The record generator: golden output for the test schema, and the
refusals of bad schemas (each with the message that names the fault)."""

import copy
import difflib
import json
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import tarn_gen  # noqa: E402

SCHEMA = json.loads((HERE / "gen_test.json").read_text(encoding="utf-8"))


def minimal(**record):
    base = {"kind": "struct", "name": "R", "fields": [{"id": 1, "name": "a", "type": "i32"}]}
    base.update(record)
    return {"namespace": "t", "records": [base]}


def assert_matches_checked_in(case: unittest.TestCase, files: dict) -> None:
    """Each generated file equals its copy in expected/, or the test fails
    with the start of a unified diff."""
    for name, text in files.items():
        want = (HERE / "expected" / name).read_text(encoding="utf-8")
        if want != text:
            diff = "".join(difflib.unified_diff(want.splitlines(True), text.splitlines(True),
                                                f"expected/{name}", f"generated/{name}"))
            case.fail(f"{name} differs from the checked-in output:\n{diff[:6000]}")


class Golden(unittest.TestCase):
    def test_output_matches_checked_in_files(self):
        files = tarn_gen.generate(copy.deepcopy(SCHEMA), "gen_test")
        self.assertEqual(sorted(files), ["gen_test.cpp", "gen_test.h"])
        assert_matches_checked_in(self, files)

    def test_output_is_deterministic(self):
        a = tarn_gen.generate(copy.deepcopy(SCHEMA), "gen_test")
        b = tarn_gen.generate(copy.deepcopy(SCHEMA), "gen_test")
        self.assertEqual(a, b)

    def test_name_lookup_is_hashed_above_twelve_fields(self):
        cpp = tarn_gen.generate(copy.deepcopy(SCHEMA), "gen_test")["gen_test.cpp"]
        wide = cpp[cpp.index("RpcStructTraits<::tarn::gentest::Wide>"):]
        wide = wide[:wide.index("\n}\n")]
        self.assertIn("translate_field_name_hash_table", wide)
        point = cpp[cpp.index("RpcStructTraits<::tarn::gentest::Point>"):]
        point = point[:point.index("\n}\n")]
        self.assertNotIn("hash_table", point)


class Refusals(unittest.TestCase):
    CASES = [
        ("missing namespace", {"records": []}, "namespace"),
        ("repeated id", minimal(fields=[{"id": 1, "name": "a", "type": "i32"},
                                        {"id": 1, "name": "b", "type": "i32"}]), "id 1 is used twice"),
        ("repeated field name", minimal(fields=[{"id": 1, "name": "a", "type": "i32"},
                                                {"id": 2, "name": "a", "type": "i32"}]), "bad or repeated field name"),
        ("unknown type", minimal(fields=[{"id": 1, "name": "a", "type": "u128"}]), "unknown type 'u128'"),
        ("map arity", minimal(fields=[{"id": 1, "name": "a", "type": "map<string>"}]), "map takes 2"),
        ("bad qualifier", minimal(fields=[{"id": 1, "name": "a", "type": "i32", "qualifier": "maybe"}]),
         "qualifier must be"),
        ("boxed scalar", minimal(fields=[{"id": 1, "name": "a", "type": "i32", "qualifier": "boxed"}]),
         "only record fields can be boxed"),
        ("default out of range", minimal(fields=[{"id": 1, "name": "a", "type": "byte", "default": 300}]),
         "does not fit byte"),
        ("id out of range", minimal(fields=[{"id": 40000, "name": "a", "type": "i32"}]), "16-bit"),
        ("union member id 0", minimal(kind="union", fields=[{"id": 0, "name": "a", "type": "i32"}]), "not 0"),
        ("union qualifier", minimal(kind="union", fields=[{"id": 1, "name": "a", "type": "i32",
                                                           "qualifier": "optional"}]), "no qualifier"),
        ("holder on a list", minimal(fields=[{"id": 1, "name": "a", "type": "list<string>", "holder": "node"}]),
         "does not apply"),
        ("node map of ints", minimal(fields=[{"id": 1, "name": "a", "type": "map<i32,string>", "holder": "node"}]),
         "string keys and values"),
        ("by-value self reference", minimal(fields=[{"id": 1, "name": "a", "type": "R"}]),
         "must be defined before use"),
        ("bad name", minimal(name="9lives"), "not a valid name"),
        ("keyword field", minimal(fields=[{"id": 1, "name": "class", "type": "i32"}]), "repeated field name"),
        ("unknown enum default", {"namespace": "t", "enums": [{"name": "E", "values": [["A", 0]]}],
                                  "records": [{"kind": "struct", "name": "R", "fields": [
                                      {"id": 1, "name": "e", "type": "E", "default": "B"}]}]},
         "not a value of E"),
        ("bad schema block", {"namespace": "t", "schema": {"constants": "C", "id": "xyz"}}, "16 hex digits"),
        ("enum value too wide", {"namespace": "t", "enums": [{"name": "E", "values": [["A", 2**31]]}]},
         "does not fit 32 bits"),
    ]

    def test_bad_schemas_are_refused_with_a_reason(self):
        for label, doc, message in self.CASES:
            with self.subTest(label):
                with self.assertRaises(tarn_gen.SchemaError) as ctx:
                    tarn_gen.generate(doc, "x")
                self.assertIn(message, str(ctx.exception))

    def test_boxed_self_reference_is_accepted(self):
        doc = minimal(fields=[{"id": 1, "name": "next", "type": "R", "qualifier": "boxed"}])
        self.assertIn("heap_field_box<R>", tarn_gen.generate(doc, "x")["x.h"])


SERVICE_SCHEMA = json.loads((HERE / "svc_test.json").read_text(encoding="utf-8"))


def service(**overrides):
    base = {"name": "S", "uri": {"macro": "S_DOMAIN", "domain": "tarn.dev", "path": "t/S"},
            "methods": [{"name": "m"}]}
    base.update(overrides)
    return {"namespace": "t", "records": [{"kind": "struct", "name": "R", "fields": []}], "services": [base]}


class Services(unittest.TestCase):
    def test_client_output_matches_checked_in_files(self):
        files = tarn_gen.generate(copy.deepcopy(SERVICE_SCHEMA), "svc_test")
        assert_matches_checked_in(self, files)

    def test_each_method_gets_its_forms(self):
        h = tarn_gen.generate(copy.deepcopy(SERVICE_SCHEMA), "svc_test")["svc_test.h"]
        client = h[h.index("class Client<::tarn::svctest::Probe>"):]
        # A void method has the future and reply-function forms; a stream not.
        self.assertIn("drosk::Future<drosk::Unit> future_ping();", client)
        self.assertIn("virtual void ping(drosk::Function<void(::tarn::ClientReplyState&&)> callback);", client)
        self.assertNotIn("future_watch", client.replace("bare_future_watch", ""))
        # Records and strings go by const reference, scalars by value.
        self.assertIn("sync_post(std::int32_t n, const std::string& label, const ::tarn::svctest::Point& at);", client)
        self.assertIn("::tarn::ClientChunkStream<::tarn::svctest::Point> sync_watch(const std::vector<std::int64_t>& ids);",
                      client)
        cpp = tarn_gen.generate(copy.deepcopy(SERVICE_SCHEMA), "svc_test")["svc_test.cpp"]
        self.assertIn('"Probe.post"', cpp)
        self.assertIn('SVCTEST_DOMAIN "/svctest/Probe"', cpp)
        self.assertIn("recvStream<::tarn::svctest::Point, ::tarn::type_class::structure>", cpp)
        self.assertIn("sendRequestAsync<::tarn::RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE>", cpp[cpp.index("tarngen_send_names"):])
        self.assertIn("clientSendT<::tarn::RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE>", cpp[cpp.index("tarngen_send_ping"):])

    CASES = [
        ("bad service name", service(name="9"), "not a valid or free name"),
        ("name of a record", service(name="R"), "not a valid or free name"),
        ("no uri", service(uri=None), "'uri' is"),
        ("bad uri path", service(uri={"macro": "D", "domain": "a.b", "path": "a b"}), "'uri' is"),
        ("repeated method", service(methods=[{"name": "m"}, {"name": "m"}]), "bad or repeated method name"),
        ("keyword method", service(methods=[{"name": "delete"}]), "bad or repeated method name"),
        ("a value reply", service(methods=[{"name": "m", "returns": "i32"}]), "returns void or a stream"),
        ("argument id 0", service(methods=[{"name": "m", "args": [{"id": 0, "name": "a", "type": "i32"}]}]),
         "positive 16-bit integer"),
        ("repeated argument id", service(methods=[{"name": "m", "args": [
            {"id": 1, "name": "a", "type": "i32"}, {"id": 1, "name": "b", "type": "i32"}]}]), "used once"),
        ("repeated argument name", service(methods=[{"name": "m", "args": [
            {"id": 1, "name": "a", "type": "i32"}, {"id": 2, "name": "a", "type": "i32"}]}]),
         "bad or repeated argument name"),
        ("argument named like a call's own value", service(methods=[{"name": "m", "args": [
            {"id": 1, "name": "options", "type": "i32"}]}]), "bad or repeated argument name"),
        ("unknown argument type", service(methods=[{"name": "m", "args": [{"id": 1, "name": "a", "type": "Q"}]}]),
         "Q"),
        ("unknown stream type", service(methods=[{"name": "m", "stream": "Q"}]), "Q"),
    ]

    def test_bad_services_are_refused_with_a_reason(self):
        for label, doc, message in self.CASES:
            with self.subTest(label):
                with self.assertRaises(tarn_gen.SchemaError) as ctx:
                    tarn_gen.generate(doc, "x")
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
