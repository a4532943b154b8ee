#!/usr/bin/env python3
"""Record and client code generator of the RPC runtime.

Reads a schema (JSON) of enums, structs and unions and writes one C++ header
and one source: the types with their member set, Compact and Binary codecs
(with the fast field-header paths), size bounds, name tables and enum
lookups, all on top of <tarn/GeneratedSupport.h>.

Schema:

    {
      "namespace": "tarn::example",          C++ namespace of every type
      "includes": ["<other/Header.h>"],     extra includes of the header
      "schema": {"constants": "Example_constants", "id": "0123456789abcdef"},
                                             optional: the module's schema
                                             accessors (it carries no schema
                                             bytes; the bundle lists are empty)
      "enums": [
        {"name": "Color", "values": [["RED", 0], ["GREEN", 1]],
         "dense": true}                      optional: force or refuse a
      ],                                     dense name table
      "records": [                           in dependency order
        {"kind": "struct" | "union" | "exception",
         "name": "Point",
         "uri": "example.dev/ex/Point",      optional universal name
         "fields": [
           {"id": 1, "name": "x", "type": "i32",
            "qualifier": "optional" | "unqualified" | "required" | "boxed",
            "default": 5,                    optional literal (enum: name)
            "cpp_type": "std::uint32_t",     optional in-memory type: an integer
                                             type, or for strings a type with a
                                             protocol_methods specialization
                                             (drosk::sso_string has one)
            "holder": "chain" | "node" | "sorted"}
         ]}
      ],
      "services": [                         optional: a client per service
        {"name": "Probe",
         "uri": {"macro": "PROBE_DOMAIN",    the universal name: the domain (a
                 "domain": "example.dev",    build setting, this by default),
                 "path": "ex/Probe"},        then "/" and the path
         "methods": [
           {"name": "ping",
            "args": [{"id": 1, "name": "n", "type": "i32"}],
            "stream": "Point"}               optional: a response stream of
         ]}                                  this element; else a void reply
      ]
    }

A service gives tarn::Client<ns::Service> (see <tarn/async/GeneratedClientCalls.h>):
per method the callback, synchronous, bare future (and, for void replies,
future and reply-function) forms and the receive functions.

Types: bool byte i16 i32 i64 float double string binary, list<T>, set<T>,
map<K,V>, and the names of the schema's enums and records. A binary with
holder "chain" is an owning buffer chain; a map with holder "node" is a
drosk::ChunkedNodeMap (records holding one, directly or through a member,
get no operator<), "sorted" a drosk::flat_sorted_map, otherwise std::map.
Union members take no qualifier.

Usage: tarn_gen.py SCHEMA --out-dir DIR [--stem NAME]
       tarn_gen.py SCHEMA --check DIR [--stem NAME]   (golden comparison)
"""

from __future__ import annotations

import argparse
import difflib
import json
import pathlib
import re
import sys
from dataclasses import dataclass, field

SCALARS = {
    # name: (C++ type, type class, wire type)
    "bool": ("bool", "integral", "Bool"),
    "byte": ("std::int8_t", "integral", "Byte"),
    "i16": ("std::int16_t", "integral", "I16"),
    "i32": ("std::int32_t", "integral", "I32"),
    "i64": ("std::int64_t", "integral", "I64"),
    "float": ("float", "floating_point", "Float"),
    "double": ("double", "floating_point", "Double"),
    "string": ("std::string", "string", "String"),
    "binary": ("std::string", "binary", "String"),
}
WIRE_CODES = {"Bool": 2, "Byte": 3, "Double": 4, "I16": 6, "I32": 8, "I64": 10, "String": 11,
              "Struct": 12, "Map": 13, "Set": 14, "List": 15, "Float": 19}
INTEGER_CPP = {"std::int8_t", "std::int16_t", "std::int32_t", "std::int64_t", "std::uint8_t",
               "std::uint16_t", "std::uint32_t", "std::uint64_t"}
QUALIFIERS = {"optional", "unqualified", "required", "boxed"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Names that cannot be C++ identifiers, or would clash with the generated
# members.
RESERVED = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "const_cast", "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "throw", "true", "try",
    "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while",
    "xor", "concept", "co_await", "co_return", "co_yield", "char8_t", "char16_t", "char32_t", "wchar_t",
    "isset", "Type", "std", "tarn", "detail",
}
LINEAR_NAME_TABLE_MAX = 12
# The names a generated call uses for its own values; arguments may not take
# them.
CALL_LOCALS = {"options", "header", "ctx", "callback", "request", "frameworkMetadata", "args", "call", "state",
               "reply", "wrapped", "stream", "protocolId", "readHeaders", "ew", "failed", "size", "writer",
               "streamCallback", "kMethod"}


class SchemaError(Exception):
    pass


@dataclass
class Type:
    kind: str  # scalar, enum, record, list, set, map
    name: str = ""
    args: list["Type"] = field(default_factory=list)
    holder: str = ""
    cpp_override: str = ""


@dataclass
class Field:
    id: int
    name: str
    type: Type
    qualifier: str
    default: object = None


@dataclass
class Record:
    kind: str
    name: str
    fields: list[Field]
    uri: str = ""


@dataclass
class Method:
    name: str
    args: list
    stream: object  # the element Type of a response stream, or None for a void reply


@dataclass
class Service:
    name: str
    uri_macro: str
    uri_domain: str
    uri_path: str
    methods: list


@dataclass
class Enum:
    name: str
    values: list[tuple[str, int]]
    dense: bool | None = None


# ---- schema reading --------------------------------------------------------


def split_args(text: str, where: str) -> list[str]:
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    parts.append(cur.strip())
    if depth != 0:
        raise SchemaError(f"{where}: unbalanced '<' in type")
    return parts


def parse_type(text: str, where: str, enums: dict, records: dict) -> Type:
    text = text.replace(" ", "")
    m = re.fullmatch(r"(list|set|map)<(.*)>", text)
    if m:
        args = [parse_type(a, where, enums, records) for a in split_args(m.group(2), where)]
        want = 2 if m.group(1) == "map" else 1
        if len(args) != want:
            raise SchemaError(f"{where}: {m.group(1)} takes {want} type argument(s)")
        return Type(m.group(1), args=args)
    if text in SCALARS:
        return Type("scalar", text)
    if text in enums:
        return Type("enum", text)
    if text in records:
        return Type("record", text)
    raise SchemaError(f"{where}: unknown type '{text}' (records must be defined before use)")


def load_schema(doc: dict) -> tuple[str, list[str], list[Enum], list[Record]]:
    if not isinstance(doc, dict):
        raise SchemaError("schema: the top level must be an object")
    ns = doc.get("namespace")
    if not isinstance(ns, str) or not all(IDENT.match(p) for p in ns.split("::")):
        raise SchemaError("schema: 'namespace' must be a C++ namespace such as tarn::example")
    names: set[str] = set()

    def new_name(name, where):
        if not isinstance(name, str) or not IDENT.match(name) or name in RESERVED:
            raise SchemaError(f"{where}: '{name}' is not a valid name")
        if name in names:
            raise SchemaError(f"{where}: '{name}' is defined twice")
        names.add(name)

    enums: dict[str, Enum] = {}
    for e in doc.get("enums", []):
        where = f"enum {e.get('name')}"
        new_name(e.get("name"), where)
        values = []
        seen = set()
        for item in e.get("values", []):
            if not (isinstance(item, list) and len(item) == 2 and isinstance(item[1], int)):
                raise SchemaError(f"{where}: values are [name, number] pairs")
            vname, num = item
            if not IDENT.match(vname) or vname in RESERVED or vname in seen:
                raise SchemaError(f"{where}: bad or repeated value name '{vname}'")
            if not -2**31 <= num < 2**31:
                raise SchemaError(f"{where}: {vname} = {num} does not fit 32 bits")
            seen.add(vname)
            values.append((vname, num))
        enums[e["name"]] = Enum(e["name"], values, e.get("dense"))

    records: dict[str, Record] = {}
    # Every record name is known up front so a boxed field may refer to its
    # own record or a later one; by-value references must point backwards.
    declared = {r.get("name"): None for r in doc.get("records", []) if isinstance(r, dict)}
    for r in doc.get("records", []):
        where = f"{r.get('kind')} {r.get('name')}"
        if r.get("kind") not in ("struct", "union", "exception"):
            raise SchemaError(f"{where}: kind must be struct, union or exception")
        new_name(r.get("name"), where)
        fields, ids, fnames = [], set(), set()
        for f in r.get("fields", []):
            fwhere = f"{where}.{f.get('name')}"
            fid = f.get("id")
            if not isinstance(fid, int) or not -32768 <= fid <= 32767 or fid == 0 and r["kind"] == "union":
                raise SchemaError(f"{fwhere}: id must be a 16-bit integer (not 0 in a union)")
            if fid in ids:
                raise SchemaError(f"{fwhere}: id {fid} is used twice")
            if (not isinstance(f.get("name"), str) or not IDENT.match(f["name"]) or f["name"] in RESERVED
                    or f["name"] in fnames):
                raise SchemaError(f"{fwhere}: bad or repeated field name")
            ids.add(fid)
            fnames.add(f["name"])
            t = parse_type(str(f.get("type", "")), fwhere, enums, declared)
            later = [n for n in record_names(t) if n not in records]
            boxed_ok = f.get("qualifier") == "boxed" and t.kind == "record"
            if later and not boxed_ok:
                raise SchemaError(f"{fwhere}: record '{later[0]}' must be defined before use (or the field boxed)")
            holder = f.get("holder", "")
            if holder:
                ok = (holder == "chain" and t.kind == "scalar" and t.name == "binary") or (
                    holder in ("node", "sorted") and t.kind == "map")
                if not ok:
                    raise SchemaError(f"{fwhere}: holder '{holder}' does not apply to {f['type']}")
                if holder == "node" and not all(a.kind == "scalar" and a.name in ("string", "binary")
                                                for a in t.args):
                    raise SchemaError(f"{fwhere}: a node map holds string keys and values")
                t.holder = holder
            cpp = f.get("cpp_type", "")
            if cpp:
                integer = t.kind == "scalar" and t.name in ("byte", "i16", "i32", "i64")
                text = t.kind == "scalar" and t.name in ("string", "binary") and not holder
                if not (integer and cpp in INTEGER_CPP or text and re.fullmatch(r"(::)?[A-Za-z_][\w:]*", cpp)):
                    raise SchemaError(f"{fwhere}: cpp_type is an integer type for integer fields, "
                                      "or a string type for string and binary fields")
                t.cpp_override = cpp
            qual = "unqualified" if r["kind"] == "union" else f.get("qualifier", "unqualified")
            if r["kind"] == "union" and "qualifier" in f:
                raise SchemaError(f"{fwhere}: union members take no qualifier")
            if qual not in QUALIFIERS:
                raise SchemaError(f"{fwhere}: qualifier must be one of {sorted(QUALIFIERS)}")
            if qual == "boxed" and t.kind != "record":
                raise SchemaError(f"{fwhere}: only record fields can be boxed")
            default = f.get("default")
            if default is not None:
                check_default(t, default, fwhere, enums)
            fields.append(Field(fid, f["name"], t, qual, default))
        rec = Record(r["kind"], r["name"], fields, r.get("uri", ""))
        records[r["name"]] = rec
    includes = doc.get("includes", [])
    if not all(isinstance(i, str) and re.fullmatch(r'[<"][^<>"]+[>"]', i) for i in includes):
        raise SchemaError("schema: includes are written as <path> or \"path\"")
    schema = doc.get("schema")
    if schema is not None:
        if not (isinstance(schema, dict) and IDENT.match(str(schema.get("constants", "")))
                and re.fullmatch(r"[0-9a-f]{16}", str(schema.get("id", "")))):
            raise SchemaError("schema: 'schema' is {\"constants\": <name>, \"id\": <16 hex digits>}")
        if schema["constants"] in names:
            raise SchemaError(f"schema: '{schema['constants']}' is defined twice")
    return ns, includes, list(enums.values()), list(records.values()), schema


def load_services(doc: dict, enums: list[Enum], records: list[Record]) -> list[Service]:
    known_enums = {e.name: e for e in enums}
    known_records = {r.name: r for r in records}
    taken = set(known_enums) | set(known_records)
    services = []
    for sv in doc.get("services", []):
        name = sv.get("name") if isinstance(sv, dict) else None
        where = f"service {name}"
        if not isinstance(name, str) or not IDENT.match(name) or name in RESERVED or name in taken:
            raise SchemaError(f"{where}: '{name}' is not a valid or free name")
        taken.add(name)
        uri = sv.get("uri")
        if not (isinstance(uri, dict) and IDENT.match(str(uri.get("macro", "")))
                and re.fullmatch(r"[A-Za-z0-9.-]+", str(uri.get("domain", "")))
                and re.fullmatch(r"[A-Za-z0-9_/]+", str(uri.get("path", "")))):
            raise SchemaError(f"{where}: 'uri' is {{\"macro\": <NAME>, \"domain\": <host>, \"path\": <a/b>}}")
        methods, mnames = [], set()
        for m in sv.get("methods", []):
            mname = m.get("name") if isinstance(m, dict) else None
            mwhere = f"{where}.{mname}"
            if not isinstance(mname, str) or not IDENT.match(mname) or mname in RESERVED or mname in mnames:
                raise SchemaError(f"{mwhere}: bad or repeated method name")
            mnames.add(mname)
            if m.get("returns", "void") != "void":
                raise SchemaError(f"{mwhere}: a method returns void or a stream")
            args, ids, anames = [], set(), set()
            for a in m.get("args", []):
                awhere = f"{mwhere}({a.get('name')})"
                aid = a.get("id")
                if not isinstance(aid, int) or not 1 <= aid <= 32767 or aid in ids:
                    raise SchemaError(f"{awhere}: id must be a positive 16-bit integer, used once")
                aname = a.get("name")
                if (not isinstance(aname, str) or not IDENT.match(aname) or aname in RESERVED
                        or aname in CALL_LOCALS or aname in anames):
                    raise SchemaError(f"{awhere}: bad or repeated argument name")
                t = parse_type(str(a.get("type", "")), awhere, known_enums, known_records)
                ids.add(aid)
                anames.add(aname)
                args.append(Field(aid, aname, t, "unqualified", None))
            stream = None
            if "stream" in m:
                stream = parse_type(str(m["stream"]), f"{mwhere} stream", known_enums, known_records)
            methods.append(Method(mname, args, stream))
        services.append(Service(name, uri["macro"], uri["domain"], uri["path"], methods))
    return services


def record_names(t: Type) -> list[str]:
    names = [t.name] if t.kind == "record" else []
    for a in t.args:
        names += record_names(a)
    return names


def check_default(t: Type, value, where: str, enums: dict):
    if t.kind == "enum":
        if value not in {n for n, _ in enums[t.name].values}:
            raise SchemaError(f"{where}: default '{value}' is not a value of {t.name}")
        return
    if t.kind != "scalar":
        raise SchemaError(f"{where}: only scalar, string and enum fields take a default")
    if t.name == "bool":
        ok = isinstance(value, bool)
    elif t.name in ("string", "binary"):
        ok = isinstance(value, str)
    elif t.name in ("float", "double"):
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    else:
        bits = {"byte": 8, "i16": 16, "i32": 32, "i64": 64}[t.name]
        ok = isinstance(value, int) and not isinstance(value, bool) and -2**(bits - 1) <= value < 2**(bits - 1)
    if not ok:
        raise SchemaError(f"{where}: default {value!r} does not fit {t.name}")


# ---- C++ spelling ----------------------------------------------------------


class Spell:
    def __init__(self, enums: list[Enum], records: list[Record]):
        self.records = {r.name: r for r in records}
        self.enums = {e.name: e for e in enums}
        self._unordered: dict[str, bool] = {}

    def cpp(self, t: Type, ns: str = "") -> str:
        """The C++ type; with ns, the schema's own types are qualified by it
        (for code outside the schema's namespace)."""
        if t.kind == "scalar":
            if t.name == "binary" and t.holder == "chain":
                return "std::unique_ptr<::drosk::IoChunk>"
            return t.cpp_override or SCALARS[t.name][0]
        if t.kind in ("enum", "record"):
            return f"::{ns}::{t.name}" if ns else t.name
        if t.kind == "list":
            return f"std::vector<{self.cpp(t.args[0], ns)}>"
        if t.kind == "set":
            return f"std::set<{self.cpp(t.args[0], ns)}>"
        k, v = self.cpp(t.args[0], ns), self.cpp(t.args[1], ns)
        if t.holder == "node":
            return f"::drosk::ChunkedNodeMap<{k}, {v}>"
        if t.holder == "sorted":
            return f"::drosk::flat_sorted_map<{k}, {v}>"
        return f"std::map<{k}, {v}>"

    def tclass(self, t: Type) -> str:
        if t.kind == "scalar":
            return "::tarn::type_class::" + SCALARS[t.name][1]
        if t.kind == "enum":
            return "::tarn::type_class::enumeration"
        if t.kind == "record":
            return "::tarn::type_class::structure"
        if t.kind in ("list", "set"):
            return f"::tarn::type_class::{t.kind}<{self.tclass(t.args[0])}>"
        return f"::tarn::type_class::map<{self.tclass(t.args[0])}, {self.tclass(t.args[1])}>"

    def wire(self, t: Type) -> str:
        if t.kind == "scalar":
            return SCALARS[t.name][2]
        if t.kind == "enum":
            return "I32"
        if t.kind == "record":
            return "Struct"
        return {"list": "List", "set": "Set", "map": "Map"}[t.kind]

    def methods(self, t: Type) -> str:
        return f"::tarn::detail::pm::protocol_methods<{self.tclass(t)}, {self.cpp(t)}>"

    def unordered(self, t: Type) -> bool:
        """True when the type holds a hash map, directly or through a member."""
        if t.kind == "map" and t.holder == "node":
            return True
        if t.kind == "record":
            return self.record_unordered(self.records[t.name])
        return any(self.unordered(a) for a in t.args)

    def record_unordered(self, r: Record) -> bool:
        if r.name not in self._unordered:
            self._unordered[r.name] = False  # a boxed self-reference adds nothing
            self._unordered[r.name] = any(self.unordered(f.type) for f in r.fields)
        return self._unordered[r.name]

    def default_expr(self, f: Field) -> str:
        t, v = f.type, f.default
        if v is None:
            return ""
        if t.kind == "enum":
            return f"{t.name}::{v}"
        if t.name == "bool":
            return "true" if v else "false"
        if t.name in ("string", "binary"):
            if t.cpp_override:
                return f"{t.cpp_override}(std::string_view({cpp_string(v)}))"
            return cpp_string(v)
        if t.name == "float":
            return repr(float(v)) + "f"
        if t.name == "double":
            return repr(float(v))
        if t.name == "i64" and v == -2**63:
            return "std::numeric_limits<std::int64_t>::min()"
        if t.name == "i64":
            return f"std::int64_t{{{v}LL}}"
        return str(v)

    def is_scalar_value(self, t: Type) -> bool:
        return t.kind == "enum" or (t.kind == "scalar" and t.name not in ("string", "binary"))


def cpp_string(s: str) -> str:
    out = []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7f:
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


# ---- code emission -------------------------------------------------------------


class Out:
    def __init__(self):
        self.lines: list[str] = []

    def __call__(self, text: str = ""):
        self.lines.extend(text.split("\n") if text else [""])

    def text(self) -> str:
        return "\n".join(self.lines).rstrip("\n") + "\n"


def use_dense(values: list[tuple[str, int]], dense: bool | None) -> bool:
    if not values:
        return False
    lo, hi = min(v for _, v in values), max(v for _, v in values)
    span = hi - lo + 1
    if dense is not None:
        return dense and span <= 4096
    return lo >= 0 and hi < 256 and span <= 2 * len(values)


def emit_enum_traits(o: Out, qual_name: str, values, dense, ns: str, bundle: str):
    """Traits of an enum; written in namespace tarn (callers close theirs)."""
    n = len(values)
    full = f"::{ns}::{qual_name}"
    o("template <>")
    o(f"struct detail::RpcEnumDataStorage<{full}> {{")
    o(f"  using type = {full};")
    o(f"  static constexpr std::size_t size = {n};")
    if n:
        o(f"  static constexpr type values[size] = {{")
        for name, _ in values:
            o(f"      type::{name},")
        o("  };")
        o("  static constexpr std::string_view names[size] = {")
        for name, _ in values:
            o(f'      "{name}",')
        o("  };")
    o("};")
    o()
    o("template <>")
    o(f"struct RpcEnumTraits<{full}> {{")
    o(f"  using type = {full};")
    o(f"  using Storage = detail::RpcEnumDataStorage<{full}>;")
    o("  static constexpr std::size_t size = Storage::size;")
    if n:
        o("  static constexpr const auto& values = Storage::values;")
        o("  static constexpr const auto& names = Storage::names;")
    dense_table = use_dense(values, dense)
    if dense_table:
        lo = min(v for _, v in values)
        hi = max(v for _, v in values)
        table = [-1] * (hi - lo + 1)
        for pos, (_, v) in enumerate(values):
            if table[v - lo] < 0:
                table[v - lo] = pos
        o(f"  // Position of each value {lo}..{hi} in the arrays, -1 for holes.")
        o(f"  static constexpr std::int64_t kDenseOffset = {lo};")
        o(f"  static constexpr std::int16_t dense[{len(table)}] = {{{', '.join(map(str, table))}}};")
    o()
    o("  static bool findName(type v, std::string_view* out) {")
    if not n:
        o("    (void)v, (void)out;")
        o("    return false;")
    elif dense_table:
        o("    return detail::st::enum_find_name_dense(std::int64_t(v), kDenseOffset, dense, std::size(dense), names, out);")
    else:
        o("    const std::string_view name = detail::st::enum_find_instance<RpcEnumTraits, type>().find_name(v);")
        o("    if (name.data() == nullptr) return false;")
        o("    *out = name;")
        o("    return true;")
    o("  }")
    o("  static bool findValue(std::string_view name, type* out) {")
    if not n:
        o("    (void)name, (void)out;")
        o("    return false;")
    else:
        o("    const auto v = detail::st::enum_find_instance<RpcEnumTraits, type>().find_value(name);")
        o("    if (v) *out = *v;")
        o("    return v.has_value();")
    o("  }")
    o("  static const detail::AnnotationMap& annotations() { return detail::empty_annotations(); }")
    o("  static const detail::AnnotationMap& enumValueAnnotations(type) { return detail::empty_annotations(); }")
    o("};")
    o()
    o("template <>")
    o(f"struct detail::RpcSchemaAssociation<{full}, true> {{")
    o(f"  static const std::vector<std::string_view>& bundle() {{ return {bundle}; }}")
    o("};")
    o()


class RecordGen:
    def __init__(self, r: Record, sp: Spell, ns: str, bundle: str):
        self.r, self.sp, self.ns, self.bundle = r, sp, ns, bundle
        self.union = r.kind == "union"
        flagged = [f for f in r.fields if f.qualifier != "boxed"] if not self.union else []
        self.isset_index = {f.name: i for i, f in enumerate(flagged)}
        self.nflags = len(flagged)
        self.ordered = not sp.record_unordered(r)

    def member(self, f: Field) -> str:
        return f"{f.name}_"

    def storage_type(self, f: Field) -> str:
        if f.qualifier == "boxed":
            return f"::tarn::heap_field_box<{self.sp.cpp(f.type)}>"
        return self.sp.cpp(f.type)

    def present(self, f: Field, obj: str = "") -> str:
        if f.qualifier == "boxed":
            return f"bool({obj}{self.member(f)})"
        if f.qualifier == "optional":
            return f"{obj}isset_[{self.isset_index[f.name]}]"
        return "true"

    # -- declaration ---------------------------------------------------------

    def declare(self, o: Out):
        r = self.r
        uri = f'  static constexpr std::string_view __tarngen_uri = {cpp_string(r.uri)};' if r.uri else None
        o(f"class {r.name} final {{")
        o(" public:")
        if self.union:
            o("  enum class Type : std::int32_t {")
            o("    __EMPTY__ = 0,")
            for f in r.fields:
                o(f"    {f.name} = {f.id},")
            o("  };")
            o()
        if uri:
            o(uri)
        o(f"  {r.name}() = default;")
        if self.union:
            self.declare_union_body(o)
        else:
            self.declare_struct_body(o)
        o("};")
        o()

    def declare_common_tail(self, o: Out):
        r = self.r
        o()
        o(f"  static constexpr std::string_view __tarngen_get_class_name() noexcept {{ return {cpp_string(r.name)}; }}")
        o("  // The name of the field at 1-based declaration position `ordinal`; 0 gives an empty name.")
        o("  static std::string_view __tarngen_get_field_name(std::size_t ordinal) noexcept;")
        o()
        o("  template <class Writer>")
        o("  std::uint32_t write(Writer& out) const;")
        o("  // Reads one struct value into this record as it is (absent fields keep their values).")
        o("  template <class Reader>")
        o("  void readUncounted(Reader& in);")
        o("  // As readUncounted; returns the bytes consumed.")
        o("  template <class Reader>")
        o("  std::uint32_t read(Reader& in) {")
        o("    const std::size_t start = in.cursor().getCurrentPosition();")
        o("    readUncounted(in);")
        o("    return std::uint32_t(in.cursor().getCurrentPosition() - start);")
        o("  }")
        o("  // Upper bounds of what write() produces; the ZC form counts large chains by their prefix only.")
        o("  template <class Writer>")
        o("  std::uint32_t serializedSize(const Writer& out) const { return serializedSizeImpl<false>(out); }")
        o("  template <class Writer>")
        o("  std::uint32_t serializedSizeZC(const Writer& out) const { return serializedSizeImpl<true>(out); }")
        o()
        o(f"  friend bool operator==(const {r.name}& a, const {r.name}& b);")
        if self.ordered:
            o(f"  std::weak_ordering __tarngen_compare(const {r.name}& o) const;")
            o(f"  friend bool operator<(const {r.name}& a, const {r.name}& b) {{ return a.__tarngen_compare(b) < 0; }}")
        o(f"  friend void swap({r.name}& a, {r.name}& b) noexcept;")
        o()
        o(" private:")
        o("  template <bool ZC, class Writer>")
        o("  std::uint32_t serializedSizeImpl(const Writer& out) const;")
        o()

    def declare_struct_body(self, o: Out):
        r, sp = self.r, self.sp
        if r.fields:
            args = ", ".join(f"{self.storage_type(f)} {f.name}" for f in r.fields)
            o(f"  {r.name}(::tarn::AllFieldsConstructor, {args});")
        o(f"  {r.name}(const {r.name}& o);")
        o(f"  {r.name}({r.name}&&) noexcept = default;")
        o(f"  {r.name}& operator=(const {r.name}& o);")
        o(f"  {r.name}& operator=({r.name}&&) noexcept = default;")
        o(f"  ~{r.name}() = default;")
        o()
        for f in r.fields:
            t = self.storage_type(f)
            m = self.member(f)
            if f.qualifier == "boxed":
                o(f"  // Boxed: present exactly when set.")
                o(f"  {t}& {f.name}_ref() noexcept {{ return {m}; }}")
                o(f"  const {t}& {f.name}_ref() const noexcept {{ return {m}; }}")
                continue
            i = self.isset_index[f.name]
            if f.qualifier == "optional":
                o(f"  const {t}* get_{f.name}() const noexcept {{ return isset_[{i}] ? &{m} : nullptr; }}")
                o(f"  {t}* get_{f.name}() noexcept {{ return isset_[{i}] ? &{m} : nullptr; }}")
                o(f"  ::tarn::optional_field_view<{t}> {f.name}_ref() noexcept {{ return {{{m}, isset_[{i}]}}; }}")
            else:
                if sp.is_scalar_value(f.type):
                    o(f"  {t} get_{f.name}() const noexcept {{ return {m}; }}")
                else:
                    o(f"  const {t}& get_{f.name}() const& noexcept {{ return {m}; }}")
                    o(f"  {t} get_{f.name}() && {{ return std::move({m}); }}")
                o(f"  ::tarn::field_view<{t}> {f.name}_ref() noexcept {{ return {{{m}, isset_[{i}]}}; }}")
            if sp.is_scalar_value(f.type) and f.type.name not in ("float", "double"):
                o(f"  {t}& set_{f.name}({t} v) noexcept {{")
                o(f"    {m} = v;")
                o(f"    isset_[{i}] = true;")
                o(f"    return {m};")
                o("  }")
            o(f"  bool __tarngen_isset_{f.name}() const noexcept {{ return isset_[{i}]; }}")
        o()
        o("  // Every field back to its default, every flag cleared.")
        o("  void __tarngen_clear();")
        o("  // True when no field is present (never for a record with always-present fields).")
        o("  bool __tarngen_is_empty() const noexcept;")
        self.declare_common_tail(o)
        for f in r.fields:
            d = sp.default_expr(f)
            init = f"{{{d}}}" if d else "{}"
            o(f"  {self.storage_type(f)} {self.member(f)}{init};")
        o(f"  std::array<bool, {self.nflags}> isset_{{}};")

    def declare_union_body(self, o: Out):
        r, sp = self.r, self.sp
        name = r.name
        o(f"  {name}(const {name}&) = default;")
        o(f"  {name}& operator=(const {name}&) = default;")
        o("  // Moving takes the active member and leaves the source empty.")
        o(f"  {name}({name}&& o) noexcept : value_(std::move(o.value_)) {{ o.value_.template emplace<0>(); }}")
        o(f"  {name}& operator=({name}&& o) noexcept {{")
        o("    if (this != &o) {")
        o("      value_ = std::move(o.value_);")
        o("      o.value_.template emplace<0>();")
        o("    }")
        o("    return *this;")
        o("  }")
        o(f"  ~{name}() = default;")
        o()
        o("  Type getType() const noexcept { return kTypes[value_.index()]; }")
        for idx, f in enumerate(r.fields, start=1):
            t = sp.cpp(f.type)
            o(f"  // Throws bad_union_field_access unless {f.name} is the active member.")
            o(f"  const {t}& get_{f.name}() const {{")
            o(f"    if (value_.index() != {idx}) throwBadAccess({f.id});")
            o(f"    return std::get<{idx}>(value_);")
            o("  }")
            o(f"  {t}& mutable_{f.name}() {{")
            o(f"    if (value_.index() != {idx}) throwBadAccess({f.id});")
            o(f"    return std::get<{idx}>(value_);")
            o("  }")
            o(f"  {t}& set_{f.name}({t} v) {{ return value_.template emplace<{idx}>(std::move(v)); }}")
            o(f"  ::tarn::union_field_view<{name}, {t}, Type::{f.name}> {f.name}_ref() noexcept {{ return "
              f"::tarn::union_field_view<{name}, {t}, Type::{f.name}>(*this); }}")
        o()
        o("  // The member of kind M, by the union's field views.")
        o("  template <Type M>")
        o("  static constexpr std::size_t __tarngen_index() noexcept {")
        for idx, f in enumerate(r.fields, start=1):
            o(f"    if constexpr (M == Type::{f.name}) return {idx};")
        o("    return 0;")
        o("  }")
        o("  template <Type M>")
        o("  auto& __tarngen_member() noexcept { return std::get<__tarngen_index<M>()>(value_); }")
        o("  template <Type M, class V>")
        o("  auto& __tarngen_emplace(V&& v) { return value_.template emplace<__tarngen_index<M>()>(std::forward<V>(v)); }")
        o()
        o("  // Destroys the active member; the union becomes empty.")
        o("  void __tarngen_clear() noexcept { value_.template emplace<0>(); }")
        o("  bool __tarngen_is_empty() const noexcept { return value_.index() == 0; }")
        self.declare_common_tail(o)
        o("  [[noreturn]] void throwBadAccess(std::int16_t wanted) const {")
        o(f"    ::tarn::detail::throw_on_bad_union_field_access(__tarngen_get_class_name(), wanted, std::int16_t(getType()));")
        o("  }")
        types = ", ".join(["Type::__EMPTY__"] + [f"Type::{f.name}" for f in r.fields])
        o(f"  static constexpr Type kTypes[{len(r.fields) + 1}] = {{{types}}};")
        alts = ", ".join(["std::monostate"] + [sp.cpp(f.type) for f in r.fields])
        o(f"  std::variant<{alts}> value_;")

    # -- traits ----------------------------------------------------------------

    def traits(self, o: Out):
        r = self.r
        full = f"::{self.ns}::{r.name}"
        n = len(r.fields)
        o("template <>")
        o(f"struct detail::RpcStructDataStorage<{full}> {{")
        o(f"  static constexpr std::string_view name = {cpp_string(r.name)};")
        o(f"  static constexpr std::size_t fields_size = {n};")
        o(f"  static constexpr std::array<std::string_view, {n}> fields_names = {{{', '.join(cpp_string(f.name) for f in r.fields)}}};")
        o(f"  static constexpr std::array<std::int16_t, {n}> fields_ids = {{{', '.join(str(f.id) for f in r.fields)}}};")
        types = ", ".join(f"::tarn::protocol::FieldTypeCode::{self.sp.wire(f.type)}" for f in r.fields)
        o(f"  static constexpr std::array<::tarn::protocol::FieldTypeCode, {n}> fields_types = {{{types}}};")
        isset = ", ".join(str(self.isset_index.get(f.name, -1)) for f in r.fields)
        o(f"  static constexpr std::array<std::int16_t, {n}> isset_indexes = {{{isset}}};")
        o("};")
        o()
        o("template <>")
        o(f"struct detail::RpcStructTraits<{full}> {{")
        o("  // The id and wire type of the field called `name`; an unknown name leaves both unchanged.")
        o("  static void translateFieldName(std::string_view name, std::int16_t& id, ::tarn::protocol::FieldTypeCode& type);")
        o("};")
        o()
        o("template <>")
        o(f"struct detail::RpcSchemaAssociation<{full}, false> {{")
        o(f"  static const std::vector<std::string_view>& bundle() {{ return {self.bundle}; }}")
        o("};")
        o()
        if self.union:
            values = [(f.name, f.id) for f in r.fields]
            emit_enum_traits(o, f"{r.name}::Type", values, None, self.ns, self.bundle)

    # -- inline definitions ------------------------------------------------------

    def field_write(self, o: Out, f: Field, value: str, indent: str):
        sp = self.sp
        o(f'{indent}n += out.writeFieldBegin("{f.name}", ::tarn::protocol::FieldTypeCode::{sp.wire(f.type)}, {f.id});')
        o(f"{indent}n += {sp.methods(f.type)}::write(out, {value});")
        o(f"{indent}n += out.writeFieldEnd();")

    def define_templates(self, o: Out):
        r, sp = self.r, self.sp
        name = r.name
        o("template <class Writer>")
        o(f"std::uint32_t {name}::write(Writer& out) const {{")
        o(f'  std::uint32_t n = out.writeStructBegin("{name}");')
        if self.union:
            o("  switch (value_.index()) {")
            for idx, f in enumerate(r.fields, start=1):
                o(f"    case {idx}:")
                self.field_write(o, f, f"std::get<{idx}>(value_)", "      ")
                o("      break;")
            o("    default:")
            o("      break;")
            o("  }")
        else:
            for f in r.fields:
                m = self.member(f)
                value = f"*{m}" if f.qualifier == "boxed" else m
                cond = self.present(f)
                if cond == "true":
                    self.field_write(o, f, value, "  ")
                else:
                    o(f"  if ({cond}) {{")
                    self.field_write(o, f, value, "    ")
                    o("  }")
        o("  n += out.writeFieldStop();")
        o("  return n + out.writeStructEnd();")
        o("}")
        o()
        self.define_size(o)
        if self.union:
            self.define_union_read(o)
        else:
            self.define_struct_read(o)

    def define_size(self, o: Out):
        r, sp = self.r, self.sp
        o("template <bool ZC, class Writer>")
        o(f"std::uint32_t {r.name}::serializedSizeImpl(const Writer& out) const {{")
        o("  (void)out;")
        o("  std::uint64_t n = ::tarn::detail::structFramingSize<Writer>();")
        if self.union:
            o("  switch (value_.index()) {")
            for idx, f in enumerate(r.fields, start=1):
                o(f"    case {idx}:")
                o(f'      n += std::uint64_t{{::tarn::detail::fieldHeaderSize<Writer>("{f.name}")}} +')
                o(f"           {sp.methods(f.type)}::template serializedSize<ZC>(out, std::get<{idx}>(value_));")
                o("      break;")
            o("    default:")
            o("      break;")
            o("  }")
        else:
            for f in r.fields:
                m = self.member(f)
                value = f"*{m}" if f.qualifier == "boxed" else m
                cond = self.present(f)
                line = (f'n += std::uint64_t{{::tarn::detail::fieldHeaderSize<Writer>("{f.name}")}} + '
                        f"{sp.methods(f.type)}::template serializedSize<ZC>(out, {value});")
                o(f"  {line}" if cond == "true" else f"  if ({cond}) {line}")
        o("  return ::tarn::detail::checkedSizeEstimate(n);")
        o("}")
        o()

    def read_field(self, o: Out, f: Field, indent: str):
        sp = self.sp
        m = self.member(f)
        meth = sp.methods(f.type)
        if f.qualifier == "boxed":
            t = sp.cpp(f.type)
            o(f"{indent}auto box = std::make_unique<{t}>();")
            o(f"{indent}{meth}::read(in, *box);")
            o(f"{indent}{m}.reset(std::move(box));")
            return
        if f.type.kind == "map":
            o(f"{indent}{m}.clear();")
        o(f"{indent}{meth}::read(in, {m});")
        o(f"{indent}isset_[{self.isset_index[f.name]}] = true;")

    def define_struct_read(self, o: Out):
        r, sp = self.r, self.sp
        fields = r.fields
        wire = lambda f: f"::tarn::protocol::FieldTypeCode::{sp.wire(f.type)}"
        o("template <class Reader>")
        o(f"void {r.name}::readUncounted(Reader& in) {{")
        o("  using ::tarn::protocol::FieldTypeCode;")
        o("  ::tarn::detail::readStructBegin(in);")
        o("  ::tarn::detail::ReadStateT<Reader> state;")
        o("  state.fieldId = 0;")
        o("  // Fields in declaration order are read without decoding their headers.")
        if fields:
            f0 = fields[0]
            o(f"  if (::tarn::detail::tryFieldHeader(in, state, 0, {f0.id}, {wire(f0)})) goto field_{0};")
        else:
            o("  if (::tarn::detail::tryStop(in)) goto done;")
        o("  goto next;")
        for i, f in enumerate(fields):
            o(f"field_{i}: {{")
            self.read_field(o, f, "  ")
            o("}")
            if i + 1 < len(fields):
                nf = fields[i + 1]
                o(f"  if (::tarn::detail::tryFieldHeader(in, state, {f.id}, {nf.id}, {wire(nf)})) goto field_{i + 1};")
            else:
                o("  if (::tarn::detail::tryStop(in)) goto done;")
            o("  goto next;")
        o("next:")
        o(f"  ::tarn::detail::readFieldHeader<::tarn::detail::RpcStructTraits<{r.name}>>(in, state);")
        o("  if (state.fieldType == FieldTypeCode::Stop) goto done;")
        if fields:
            o("  switch (state.fieldId) {")
            for i, f in enumerate(fields):
                o(f"    case {f.id}:")
                o(f"      if (state.fieldType == {wire(f)}) goto field_{i};")
                o("      break;")
            o("    default:")
            o("      break;")
            o("  }")
        o("  ::tarn::skip(in, state.fieldType, 0);")
        o("  goto next;")
        o("done:")
        o("  ::tarn::detail::readStructEnd(in);")
        for f in fields:
            if f.qualifier == "required":
                o(f"  if (!isset_[{self.isset_index[f.name]}])")
                o(f'    ::tarn::protocol::RpcProtocolError::throwMissingRequiredField("{f.name}", "{r.name}");')
        o("}")
        o()

    def define_union_read(self, o: Out):
        r, sp = self.r, self.sp
        o("template <class Reader>")
        o(f"void {r.name}::readUncounted(Reader& in) {{")
        o("  using ::tarn::protocol::FieldTypeCode;")
        o("  ::tarn::detail::readStructBegin(in);")
        o("  ::tarn::detail::ReadStateT<Reader> state;")
        o("  state.fieldId = 0;")
        o(f"  ::tarn::detail::readFieldHeader<::tarn::detail::RpcStructTraits<{r.name}>>(in, state);")
        o("  if (state.fieldType != FieldTypeCode::Stop) {")
        o("    // A known member empties the union and is read; anything else is skipped.")
        o("    bool read = false;")
        if r.fields:
            o("    switch (state.fieldId) {")
            for idx, f in enumerate(r.fields, start=1):
                o(f"      case {f.id}:")
                o(f"        if (state.fieldType == FieldTypeCode::{sp.wire(f.type)}) {{")
                o(f"          {sp.methods(f.type)}::read(in, value_.template emplace<{idx}>());")
                o("          read = true;")
                o("        }")
                o("        break;")
            o("      default:")
            o("        break;")
            o("    }")
        o("    if (!read) ::tarn::skip(in, state.fieldType, 0);")
        o(f"    ::tarn::detail::readFieldHeader<::tarn::detail::RpcStructTraits<{r.name}>>(in, state);")
        o("    if (state.fieldType != FieldTypeCode::Stop) ::tarn::protocol::RpcProtocolError::throwUnionMissingStop();")
        o("  }")
        o("  ::tarn::detail::readStructEnd(in);")
        o("}")
        o()

    # -- out-of-line definitions (the source file) -----------------------------------

    def define_source(self, o: Out):
        r, sp = self.r, self.sp
        name = r.name
        o(f"std::string_view {name}::__tarngen_get_field_name(std::size_t ordinal) noexcept {{")
        o(f"  static constexpr std::string_view kNames[] = {{{', '.join([chr(34) * 2] + [cpp_string(f.name) for f in r.fields])}}};")
        o("  return ordinal < std::size(kNames) ? kNames[ordinal] : std::string_view();")
        o("}")
        o()
        if not self.union:
            self.define_struct_source(o)
        o(f"bool operator==(const {name}& a, const {name}& b) {{")
        if self.union:
            o("  if (a.value_.index() != b.value_.index()) return false;")
            o("  switch (a.value_.index()) {")
            for idx, f in enumerate(r.fields, start=1):
                o(f"    case {idx}:")
                o(f"      return ::tarn::detail::cmp::equalValues(std::get<{idx}>(a.value_), std::get<{idx}>(b.value_));")
            o("    default:")
            o("      return true;")
            o("  }")
        else:
            if not r.fields:
                o("  (void)a, (void)b;")
            for f in r.fields:
                m = self.member(f)
                if f.qualifier == "optional":
                    i = self.isset_index[f.name]
                    o(f"  if (!::tarn::detail::cmp::equalOptional(a.isset_[{i}], a.{m}, b.isset_[{i}], b.{m})) return false;")
                else:
                    o(f"  if (!::tarn::detail::cmp::equalValues(a.{m}, b.{m})) return false;")
            o("  return true;")
        o("}")
        o()
        if self.ordered:
            o(f"std::weak_ordering {name}::__tarngen_compare(const {name}& o) const {{")
            if self.union:
                o("  // The smaller member id first; the empty union before any member.")
                o("  if (getType() != o.getType()) return std::int32_t(getType()) <=> std::int32_t(o.getType());")
                o("  switch (value_.index()) {")
                for idx, f in enumerate(r.fields, start=1):
                    o(f"    case {idx}:")
                    o(f"      return ::tarn::detail::cmp::compareValues(std::get<{idx}>(value_), std::get<{idx}>(o.value_));")
                o("    default:")
                o("      return std::weak_ordering::equivalent;")
                o("  }")
            else:
                if not r.fields:
                    o("  (void)o;")
                for f in r.fields:
                    m = self.member(f)
                    if f.qualifier == "optional":
                        i = self.isset_index[f.name]
                        expr = f"::tarn::detail::cmp::compareOptional(isset_[{i}], {m}, o.isset_[{i}], o.{m})"
                    else:
                        expr = f"::tarn::detail::cmp::compareValues({m}, o.{m})"
                    o(f"  if (auto c = {expr}; c != 0) return c;")
                o("  return std::weak_ordering::equivalent;")
            o("}")
            o()
        o(f"void swap({name}& a, {name}& b) noexcept {{")
        o("  using std::swap;")
        if self.union:
            o("  swap(a.value_, b.value_);")
        else:
            for f in r.fields:
                o(f"  swap(a.{self.member(f)}, b.{self.member(f)});")
            o("  swap(a.isset_, b.isset_);")
        o("}")
        o()
    def define_name_lookup(self, o: Out):
        """Written in namespace tarn."""
        r = self.r
        full = f"::{self.ns}::{r.name}"
        o(f"void detail::RpcStructTraits<{full}>::translateFieldName(std::string_view name, std::int16_t& id,")
        o("                                                        protocol::FieldTypeCode& type) {")
        o(f"  using Storage = detail::RpcStructDataStorage<{full}>;")
        o("  static constexpr detail::st::translate_field_name_table kTable{")
        o("      Storage::fields_size, Storage::fields_names.data(), Storage::fields_ids.data(), Storage::fields_types.data()};")
        if len(r.fields) > LINEAR_NAME_TABLE_MAX:
            o("  // Built on the first lookup, freed at exit.")
            o("  static const detail::st::translate_field_name_hash_table kHashed(kTable);")
            o("  detail::st::translate_field_name(name, id, type, kHashed);")
        else:
            o("  detail::st::translate_field_name(name, id, type, kTable);")
        o("}")
        o()

    def define_struct_source(self, o: Out):
        r, sp = self.r, self.sp
        name = r.name
        if r.fields:
            args = ", ".join(f"{self.storage_type(f)} {f.name}" for f in r.fields)
            o(f"{name}::{name}(::tarn::AllFieldsConstructor, {args})")
            inits = [f"{self.member(f)}(std::move({f.name}))" for f in r.fields]
            o("    : " + ",\n      ".join(inits) + " {")
            o("  isset_.fill(true);")
            o("}")
            o()
        inits = [f"{self.member(f)}(::tarn::detail::cp::copyField(o.{self.member(f)}))" for f in r.fields]
        inits.append("isset_(o.isset_)")
        o(f"{name}::{name}(const {name}& o)")
        o("    : " + ",\n      ".join(inits) + " {}")
        o()
        o(f"{name}& {name}::operator=(const {name}& o) {{")
        o("  if (this != &o) {")
        o(f"    {name} copy(o);")
        o("    swap(*this, copy);")
        o("  }")
        o("  return *this;")
        o("}")
        o()
        o(f"void {name}::__tarngen_clear() {{")
        for f in r.fields:
            m = self.member(f)
            t = f.type
            if f.qualifier == "boxed" or (t.kind == "scalar" and t.holder == "chain"):
                o(f"  {m}.reset();")
            elif t.kind == "record":
                o(f"  {m}.__tarngen_clear();")
            elif t.kind in ("list", "set", "map"):
                o(f"  {m}.clear();")
            else:
                d = sp.default_expr(f)
                o(f"  {m} = {self.sp.cpp(t)}({d});" if d else f"  {m} = {self.sp.cpp(t)}();")
        o("  isset_.fill(false);")
        o("}")
        o()
        o(f"bool {name}::__tarngen_is_empty() const noexcept {{")
        if any(f.qualifier in ("unqualified", "required") for f in r.fields):
            o("  return false;  // always-present fields count as present")
        else:
            conds = [f"!{self.member(f)}" for f in r.fields if f.qualifier == "boxed"]
            conds.insert(0, "std::none_of(isset_.begin(), isset_.end(), [](bool b) { return b; })")
            o("  return " + " &&\n         ".join(conds) + ";")
        o("}")
        o()


# ---- service clients -------------------------------------------------------


class ServiceGen:
    """The client class tarn::Client<Service>: every call form of each method
    (callback, synchronous, future and bare future, receive), over the shared
    call paths of <tarn/async/GeneratedClientCalls.h>."""

    def __init__(self, s: Service, sp: Spell, ns: str):
        self.s, self.sp, self.ns = s, sp, ns
        self.tag = f"::{ns}::{s.name}"
        self.cls = f"Client<{self.tag}>"  # inside namespace tarn

    def cpp(self, t: Type) -> str:
        """The C++ type, qualified for use outside the schema's namespace."""
        return self.sp.cpp(t, self.ns)

    def methods(self, t: Type) -> str:
        return f"::tarn::detail::pm::protocol_methods<{self.sp.tclass(t)}, {self.cpp(t)}>"

    def param(self, f: Field) -> str:
        t = self.cpp(f.type)
        return f"{t} {f.name}" if self.sp.is_scalar_value(f.type) else f"const {t}& {f.name}"

    def params(self, m: Method, lead: str = "") -> str:
        ps = [lead] if lead else []
        ps += [self.param(a) for a in m.args]
        return ", ".join(ps)

    def names(self, m: Method, lead: str = "") -> str:
        ns = [lead] if lead else []
        ns += [a.name for a in m.args]
        return ", ".join(ns)

    def result(self, m: Method) -> str:
        if m.stream is None:
            return "drosk::Unit"
        return f"::tarn::ClientChunkStream<{self.cpp(m.stream)}>"

    def sync_result(self, m: Method) -> str:
        return "void" if m.stream is None else self.result(m)

    def declare(self, o: Out):
        s = self.s
        o(f"// The service {s.name}; its client is tarn::Client<{s.name}>.")
        o(f"class {s.name} {{")
        o(" public:")
        o(f'  static constexpr std::string_view __tarngen_service_name = "{s.name}";')
        o("  // The universal name: the build's domain, then the service's path.")
        o("  static const char* __tarngen_service_uri() noexcept;")
        o("};")
        o()

    def declare_client(self, o: Out):
        s = self.s
        o("template <>")
        o(f"class Client<{self.tag}> : public ::tarn::GeneratedClientBase {{")
        o(" public:")
        o("  using GeneratedClientBase::GeneratedClientBase;")
        o("  ~Client() override = default;")
        o()
        o("  std::string_view getServiceName() const noexcept override;")
        for m in s.methods:
            n, r, sr = m.name, self.result(m), self.sync_result(m)
            p = self.params(m)
            po = self.params(m, "::tarn::RpcOptions& options")
            pc = self.params(m, "std::unique_ptr<::tarn::RequestCallback> callback")
            poc = self.params(m, "::tarn::RpcOptions& options, std::unique_ptr<::tarn::RequestCallback> callback")
            o()
            o(f"  // ---- {n}")
            o(f"  virtual void {n}({pc});")
            o(f"  virtual void {n}({poc});")
            o(f"  virtual {sr} sync_{n}({p});")
            o(f"  virtual {sr} sync_{n}({po});")
            if m.stream is None:
                o(f"  virtual drosk::Future<{r}> future_{n}({p});")
            o(f"  virtual drosk::BareFuture<{r}> bare_future_{n}({p});")
            if m.stream is None:
                o(f"  virtual drosk::Future<{r}> future_{n}({po});")
            o(f"  virtual drosk::BareFuture<{r}> bare_future_{n}({po});")
            if m.stream is None:
                pf = self.params(m, "drosk::Function<void(::tarn::ClientReplyState&&)> callback")
                o(f"  virtual void {n}({pf});")
            if m.stream is None:
                o(f"  static drosk::exception_holder recv_wrapped_{n}(::tarn::ClientReplyState& state);")
                o(f"  static void recv_{n}(::tarn::ClientReplyState& state);")
                o(f"  virtual void recv_instance_{n}(::tarn::ClientReplyState& state);")
                o(f"  virtual drosk::exception_holder recv_instance_wrapped_{n}(::tarn::ClientReplyState& state);")
            else:
                o(f"  static drosk::exception_holder recv_wrapped_{n}({r}& stream, ::tarn::ClientReplyState& state);")
                o(f"  static {r} recv_{n}(::tarn::ClientReplyState& state);")
                o(f"  virtual {r} recv_instance_{n}(::tarn::ClientReplyState& state);")
                o(f"  virtual drosk::exception_holder recv_instance_wrapped_{n}({r}& stream, ::tarn::ClientReplyState& state);")
        o()
        o(" protected:")
        for m in s.methods:
            n = m.name
            o(f"  ::tarn::detail::gc::CallContext {n}Ctx(const ::tarn::RpcOptions* options);")
            o(f"  ::tarn::SerializedRequest tarngen_serialize_{n}("
              + self.params(m, "const ::tarn::RpcOptions& options, ::tarn::transport::RpcHeader& header, "
                               "::tarn::ContextStack* ctx") + ");")
            o(f"  void tarngen_send_{n}(::tarn::SerializedRequest&& request, const ::tarn::RpcOptions& options, "
              "std::shared_ptr<::tarn::transport::RpcHeader> header, ::tarn::RequestClientCallback::Ptr callback, "
              "::tarn::RequestChannel::FrameworkMetadataPtr frameworkMetadata);")
            o(f"  void tarngen_serialize_and_send_{n}("
              + self.params(m, "const ::tarn::RpcOptions& options, std::shared_ptr<::tarn::transport::RpcHeader> "
                               "header, ::tarn::ContextStack* ctx, ::tarn::RequestClientCallback::Ptr callback")
              + ");")
            o(f"  template <class Callback>")
            o(f"  drosk::BareFuture<{self.result(m)}> tarngen_bare_future_{n}({self.params(m, '::tarn::RpcOptions& options')});")
        o("};")
        o()

    def tuple_of(self, m: Method) -> str:
        types = ", ".join(("" if self.sp.is_scalar_value(a.type) else "const ") + self.cpp(a.type) + "&"
                          for a in m.args)
        return f"std::tuple<{types}>({self.names(m)})"

    def define(self, o: Out):
        s, c = self.s, self.cls
        q = f"{s.name}."
        o(f"#ifndef {s.uri_macro}")
        o(f'#define {s.uri_macro} "{s.uri_domain}"')
        o("#endif")
        o()
        o(f"namespace {self.ns} {{")
        o()
        o(f"const char* {s.name}::__tarngen_service_uri() noexcept {{ return {s.uri_macro} \"/{s.uri_path}\"; }}")
        o()
        o(f"}}  // namespace {self.ns}")
        o()
        o("namespace tarn {")
        o()
        o(f'std::string_view {c}::getServiceName() const noexcept {{ return "{s.name}"; }}')
        o()
        for m in s.methods:
            self.define_method(o, m, q)
        o("}  // namespace tarn")
        o()

    def define_method(self, o: Out, m: Method, q: str):
        c, n, sp = self.cls, m.name, self.sp
        r, sr = self.result(m), self.sync_result(m)
        stream = m.stream is not None
        args = self.names(m)
        a_opts = self.names(m, "options")
        o(f"// ---- {n}")
        o()
        o(f"::tarn::detail::gc::CallContext {c}::{n}Ctx(const ::tarn::RpcOptions* options) {{")
        o(f'  return ::tarn::detail::gc::makeCallContext(*this, options, "{q}{n}");')
        o("}")
        o()
        # Serialization.
        o(f"::tarn::SerializedRequest {c}::tarngen_serialize_{n}("
          + self.params(m, "const ::tarn::RpcOptions& options, ::tarn::transport::RpcHeader& header, "
                           "::tarn::ContextStack* ctx") + ") {")
        fields = ", ".join(f"::tarn::FieldData<{a.id}, {sp.tclass(a.type)}, {self.cpp(a.type)}>" for a in m.args)
        o(f"  using Args = ::tarn::TarnPresult<false{', ' + fields if fields else ''}>;")
        ptrs = ", ".join(f"const_cast<{self.cpp(a.type)}*>(&{a.name})" for a in m.args)
        o(f"  const Args args{{{ptrs}}};" if m.args else "  const Args args;")
        o("  return ::tarn::serializeRequest(")
        o(f'      getChannel()->getProtocolId(), options, ctx, header, "{n}",')
        o("      [&](auto& writer) { args.write(writer); },")
        o("      [&](auto& writer) -> std::size_t {")
        o("        using W = std::remove_cvref_t<decltype(writer)>;")
        o("        (void)writer;")
        o("        std::size_t size = ::tarn::detail::structFramingSize<W>();")
        for a in m.args:
            o(f'        size += ::tarn::detail::fieldHeaderSize<W>("") + '
              f"{self.methods(a.type)}::template serializedSize<false>(writer, {a.name});")
        o("        return size;")
        o("      },")
        o("      getChannel()->getChecksumSamplingRate(), getRequestBufferAllocator());")
        o("}")
        o()
        # Send.
        o(f"void {c}::tarngen_send_{n}(::tarn::SerializedRequest&& request, const ::tarn::RpcOptions& options, "
          "std::shared_ptr<::tarn::transport::RpcHeader> header, ::tarn::RequestClientCallback::Ptr callback, "
          "::tarn::RequestChannel::FrameworkMetadataPtr frameworkMetadata) {")
        o("  // Built once, never freed: every request refers to it.")
        o(f'  static const ::tarn::MethodMetadata::Data* const kMethod = new ::tarn::MethodMetadata::Data('
          f'"{n}", ::tarn::FunctionQualifier::Unspecified, {self.tag}::__tarngen_service_uri(), '
          '::tarn::InteractionMethodPosition::None, "");')
        if stream:
            o("  ::tarn::StreamClientCallback* streamCallback =")
            o("      ::tarn::createStreamClientCallback(std::move(callback), options.getBufferOptions());")
            o("  getChannel()->sendRequestAsync<::tarn::RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE>(options, "
              "::tarn::MethodMetadata::from_static(kMethod), std::move(request), std::move(header), streamCallback, "
              "std::move(frameworkMetadata));")
        else:
            o("  ::tarn::clientSendT<::tarn::RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE>(std::move(request), options, "
              "std::move(callback), std::move(header), *getChannel(), ::tarn::MethodMetadata::from_static(kMethod), "
              "std::move(frameworkMetadata));")
        o("}")
        o()
        o(f"void {c}::tarngen_serialize_and_send_{n}("
          + self.params(m, "const ::tarn::RpcOptions& options, std::shared_ptr<::tarn::transport::RpcHeader> "
                           "header, ::tarn::ContextStack* ctx, ::tarn::RequestClientCallback::Ptr callback") + ") {")
        o("  auto frameworkMetadata = ::tarn::detail::gc::frameworkMetadata(ctx, options);")
        o(f"  ::tarn::SerializedRequest request = tarngen_serialize_{n}({self.names(m, 'options, *header, ctx')});")
        o(f"  tarngen_send_{n}(std::move(request), options, std::move(header), std::move(callback), "
          "std::move(frameworkMetadata));")
        o("}")
        o()
        # Callback forms.
        o(f"void {c}::{n}({self.params(m, 'std::unique_ptr<::tarn::RequestCallback> callback')}) {{")
        o("  ::tarn::RpcOptions options;")
        o(f"  {n}({self.names(m, 'options, std::move(callback)')});")
        o("}")
        o()
        o(f"void {c}::{n}({self.params(m, '::tarn::RpcOptions& options, std::unique_ptr<::tarn::RequestCallback> callback')}) {{")
        o(f"  auto call = {n}Ctx(&options);")
        o(f"  if (auto failed = ::tarn::detail::gc::interceptRequest(call.ctx.get(), *call.header, options, {self.tuple_of(m)})) {{")
        o("    failed.raise_exception();")
        o("  }")
        o("  auto [wrapped, ctx] = prepareRequestClientCallback(std::move(callback), call.ctx);")
        o(f"  tarngen_serialize_and_send_{n}({self.names(m, 'options, std::move(call.header), ctx, std::move(wrapped)')});")
        o("}")
        o()
        if not stream:
            o(f"void {c}::{n}({self.params(m, 'drosk::Function<void(::tarn::ClientReplyState&&)> callback')}) {{")
            o(f"  {n}({self.names(m, 'std::unique_ptr<::tarn::RequestCallback>(new ::tarn::FunctionReplyCallback(std::move(callback)))')});")
            o("}")
            o()
        # Synchronous forms.
        o(f"{sr} {c}::sync_{n}({self.params(m)}) {{")
        o("  ::tarn::RpcOptions options;")
        o(f"  {'' if sr == 'void' else 'return '}sync_{n}({a_opts});")
        o("}")
        o()
        o(f"{sr} {c}::sync_{n}({self.params(m, '::tarn::RpcOptions& options')}) {{")
        o("  ::tarn::ClientReplyState state;")
        o("  ::tarn::detail::gc::SyncReplyCallback callback(&state);")
        o("  const std::uint16_t protocolId = getChannel()->getProtocolId();")
        o(f"  auto call = {n}Ctx(&options);")
        o(f"  if (auto failed = ::tarn::detail::gc::interceptRequest(call.ctx.get(), *call.header, options, {self.tuple_of(m)})) {{")
        o("    failed.raise_exception();")
        o("  }")
        o("  ::tarn::ContextStack* ctx = call.ctx.get();")
        o("  // The reply's headers reach the options on return and on throw alike.")
        o("  struct ReadHeaders {")
        o("    ::tarn::RpcOptions& options;")
        o("    ::tarn::ClientReplyState& state;")
        o("    ~ReadHeaders() { ::tarn::detail::gc::moveReadHeaders(options, state); }")
        o("  } readHeaders{options, state};")
        o("  ::tarn::detail::gc::sendAndWait(*getChannel(), callback, [&] {")
        o(f"    tarngen_serialize_and_send_{n}({self.names(m, 'options, call.header, ctx, ::tarn::RequestClientCallback::Ptr(&callback)')});")
        o("  });")
        o("  state.setProtocolId(protocolId);")
        o("  state.resetCtx(std::move(call.ctx));")
        if stream:
            o(f"  {r} stream;")
            o(f"  drosk::exception_holder ew = recv_wrapped_{n}(stream, state);")
            o(f"  return ::tarn::detail::gc::finishSync<{r}>(state, std::move(ew), std::move(stream));")
        else:
            o(f"  drosk::exception_holder ew = recv_wrapped_{n}(state);")
            o("  ::tarn::detail::gc::finishSync<drosk::Unit>(state, std::move(ew), drosk::Unit{});")
        o("}")
        o()
        # Future forms.
        o("template <class Callback>")
        o(f"drosk::BareFuture<{r}> {c}::tarngen_bare_future_{n}({self.params(m, '::tarn::RpcOptions& options')}) {{")
        o(f"  auto call = {n}Ctx(&options);")
        o(f"  if (auto failed = ::tarn::detail::gc::interceptRequest(call.ctx.get(), *call.header, options, {self.tuple_of(m)})) {{")
        o(f"    return ::tarn::detail::gc::failedBareFuture<{r}>(std::move(failed));")
        o("  }")
        o(f"  auto reply = ::tarn::detail::gc::makeFutureCall<{r}, Callback>(*this, &recv_wrapped_{n});")
        o("  auto [wrapped, ctx] = prepareRequestClientCallback(std::move(reply.callback), call.ctx);")
        o(f"  tarngen_serialize_and_send_{n}({self.names(m, 'options, std::move(call.header), ctx, std::move(wrapped)')});")
        o(f"  return ::tarn::detail::gc::extractResult<{r}>(std::move(reply.future));")
        o("}")
        o()
        o(f"drosk::BareFuture<{r}> {c}::bare_future_{n}({self.params(m)}) {{")
        o("  ::tarn::RpcOptions options;")
        o(f"  return bare_future_{n}({a_opts});")
        o("}")
        o()
        o(f"drosk::BareFuture<{r}> {c}::bare_future_{n}({self.params(m, '::tarn::RpcOptions& options')}) {{")
        o(f"  return tarngen_bare_future_{n}<::tarn::BareFutureCallback<{r}>>({a_opts});")
        o("}")
        o()
        if not stream:
            o(f"drosk::Future<{r}> {c}::future_{n}({self.params(m)}) {{")
            o("  ::tarn::RpcOptions options;")
            o(f"  return future_{n}({a_opts});")
            o("}")
            o()
            o(f"drosk::Future<{r}> {c}::future_{n}({self.params(m, '::tarn::RpcOptions& options')}) {{")
            o(f"  return tarngen_bare_future_{n}<::tarn::FutureCallback<{r}>>({a_opts})")
            o("      .via(&drosk::InlineExecutor::instance());")
            o("}")
            o()
        # Receive forms.
        if stream:
            e, tc = self.cpp(m.stream), sp.tclass(m.stream)
            o(f"drosk::exception_holder {c}::recv_wrapped_{n}({r}& stream, ::tarn::ClientReplyState& state) {{")
            o(f"  return ::tarn::detail::gc::recvStream<{e}, {tc}>(stream, state);")
            o("}")
            o()
            o(f"{r} {c}::recv_{n}(::tarn::ClientReplyState& state) {{")
            o(f"  {r} stream;")
            o(f"  if (auto ew = recv_wrapped_{n}(stream, state)) ew.raise_exception();")
            o("  return stream;")
            o("}")
            o()
            o(f"{r} {c}::recv_instance_{n}(::tarn::ClientReplyState& state) {{ return recv_{n}(state); }}")
            o()
            o(f"drosk::exception_holder {c}::recv_instance_wrapped_{n}({r}& stream, ::tarn::ClientReplyState& state) {{")
            o(f"  return recv_wrapped_{n}(stream, state);")
            o("}")
            o()
        else:
            o(f"drosk::exception_holder {c}::recv_wrapped_{n}(::tarn::ClientReplyState& state) {{")
            o("  return ::tarn::detail::gc::recvVoid(state);")
            o("}")
            o()
            o(f"void {c}::recv_{n}(::tarn::ClientReplyState& state) {{")
            o(f"  if (auto ew = recv_wrapped_{n}(state)) ew.raise_exception();")
            o("}")
            o()
            o(f"void {c}::recv_instance_{n}(::tarn::ClientReplyState& state) {{ recv_{n}(state); }}")
            o()
            o(f"drosk::exception_holder {c}::recv_instance_wrapped_{n}(::tarn::ClientReplyState& state) {{")
            o(f"  return recv_wrapped_{n}(state);")
            o("}")
            o()


def generate(doc: dict, stem: str) -> dict[str, str]:
    ns, includes, enums, records, schema = load_schema(doc)
    services = load_services(doc, enums, records)
    sp = Spell(enums, records)
    sgens = [ServiceGen(sv, sp, ns) for sv in services]
    bundle = "empty_schema_bundle()"
    if schema:
        bundle = f"::{ns}::{schema['constants']}::_tarngen_schema_{schema['id']}_includes()"
    gens = [RecordGen(r, sp, ns, bundle) for r in records]
    banner = f"// Generated by tarn/codegen/tarn_gen.py from the {stem} schema. Do not edit."

    h = Out()
    h(banner)
    h("#pragma once")
    h()
    for inc in ["<array>", "<compare>", "<cstdint>", "<limits>", "<map>", "<memory>", "<set>", "<string>",
                "<string_view>", "<variant>", "<vector>"]:
        h(f"#include {inc}")
    h()
    h("#include <tarn/GeneratedSupport.h>")
    h("#include <tarn/protocol/BinaryProtocol.h>")
    h("#include <tarn/protocol/CompactProtocol.h>")
    if services:
        h("#include <tarn/async/GeneratedClientCalls.h>")
    for inc in includes:
        h(f"#include {inc}")
    h()
    h(f"namespace {ns} {{")
    h()
    if schema:
        sid = schema["id"]
        h("// The module's schema accessors: it carries no schema bytes.")
        h(f"struct {schema['constants']} {{")
        h(f"  static std::string_view _tarngen_schema_{sid}() noexcept {{ return {{}}; }}")
        h(f"  static const std::vector<std::string_view>& _tarngen_schema_{sid}_includes() {{")
        h("    return ::tarn::detail::empty_schema_bundle();")
        h("  }")
        h(f"  static const std::vector<std::string_view>& _tarngen_schema_{sid}_uris() {{")
        h("    return ::tarn::detail::empty_schema_bundle();")
        h("  }")
        h("};")
        h()
    for r in records:
        h(f"class {r.name};")
    if records:
        h()
    for e in enums:
        h(f"enum class {e.name} : std::int32_t;")
    h()
    h(f"}}  // namespace {ns}")
    h()
    for e in enums:
        h(f"namespace {ns} {{")
        h()
        h(f"enum class {e.name} : std::int32_t {{")
        for vname, value in e.values:
            h(f"  {vname} = {value},")
        h("};")
        h()
        h(f"}}  // namespace {ns}")
        h()
        h("namespace tarn {")
        h()
        emit_enum_traits(h, e.name, e.values, e.dense, ns, bundle)
        h("}  // namespace tarn")
        h()
    for g in gens:
        h(f"namespace {ns} {{")
        h()
        g.declare(h)
        h(f"}}  // namespace {ns}")
        h()
        h("namespace tarn {")
        h()
        g.traits(h)
        h("}  // namespace tarn")
        h()
    h(f"namespace {ns} {{")
    h()
    for g in gens:
        g.define_templates(h)
    protos = [("CompactWireWriter", "CompactWireReader"), ("BinaryWireWriter", "BinaryWireReader")]
    if gens:
        h("// Compiled once, in the generated source.")
    for g in gens:
        for w, rd in protos:
            h(f"extern template std::uint32_t {g.r.name}::write<::tarn::{w}>(::tarn::{w}&) const;")
            h(f"extern template void {g.r.name}::readUncounted<::tarn::{rd}>(::tarn::{rd}&);")
    h()
    for sg in sgens:
        sg.declare(h)
    h(f"}}  // namespace {ns}")
    if sgens:
        h()
        h("namespace tarn {")
        h()
        for sg in sgens:
            sg.declare_client(h)
        h("}  // namespace tarn")

    c = Out()
    c(banner)
    c(f'#include "{stem}.h"')
    c()
    c("#include <algorithm>")
    c()
    c(f"namespace {ns} {{")
    c()
    for g in gens:
        g.define_source(c)
    for g in gens:
        for w, rd in protos:
            c(f"template std::uint32_t {g.r.name}::write<::tarn::{w}>(::tarn::{w}&) const;")
            c(f"template void {g.r.name}::readUncounted<::tarn::{rd}>(::tarn::{rd}&);")
    c()
    c(f"}}  // namespace {ns}")
    c()
    c("namespace tarn {")
    c()
    for g in gens:
        g.define_name_lookup(c)
    c("}  // namespace tarn")
    for sg in sgens:
        c()
        sg.define(c)
    return {f"{stem}.h": h.text(), f"{stem}.cpp": c.text()}


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Generate C++ records from a tarn schema.")
    ap.add_argument("schema", type=pathlib.Path)
    ap.add_argument("--out-dir", type=pathlib.Path)
    ap.add_argument("--check", type=pathlib.Path, help="compare with the files in this folder instead")
    ap.add_argument("--stem", help="output file stem (default: the schema's file stem)")
    args = ap.parse_args(argv)
    if bool(args.out_dir) == bool(args.check):
        ap.error("give exactly one of --out-dir and --check")
    stem = args.stem or args.schema.stem
    try:
        doc = json.loads(args.schema.read_text(encoding="utf-8"))
        files = generate(doc, stem)
    except (OSError, json.JSONDecodeError, SchemaError) as e:
        print(f"tarn_gen: {args.schema}: {e}", file=sys.stderr)
        return 1
    if args.check:
        bad = 0
        for name, text in files.items():
            path = args.check / name
            old = path.read_text(encoding="utf-8") if path.exists() else ""
            if old != text:
                bad += 1
                sys.stdout.writelines(difflib.unified_diff(
                    old.splitlines(True), text.splitlines(True), str(path), f"generated/{name}"))
        return 1 if bad else 0
    args.out_dir.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        path = args.out_dir / name
        # Unchanged outputs keep their time stamps, so dependents do not rebuild.
        if not path.exists() or path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
