// JSONParser and JSONFormatter against the same work done directly with RapidJSON: reading
// and building a settings reply with a "responses" list of 100 entries, and a progress
// report. Goal: the wrappers within 1.2x of raw RapidJSON.

#include "json/internal/RapidJsonConfig.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/Bench.h"
#include "json/JSONFormatter.h"
#include "json/JSONParser.h"

namespace {

using Encoding = rapidjson::UTF16<wchar_t>;
using Document = rapidjson::GenericDocument<Encoding>;
using Value = Document::ValueType;
using Buffer = rapidjson::GenericStringBuffer<Encoding>;
using Writer = rapidjson::Writer<Buffer, Encoding, Encoding>;

// The entry count used by settingsReply and by the size check in main.
constexpr int kEntries = 100;

struct Entry {
    std::wstring name;
    bool status = false;
    std::wstring value;
};

std::wstring entryName(int i) {
    return L"Core.Product.Setting." + std::to_wstring(i);
}

std::wstring entryValue(int i) {
    // The value is itself JSON text stored as a string, so its quotes are escaped when written.
    // For i = 3 the interval is 180.
    return L"{\"enabled\":true,\"interval\":" + std::to_wstring(i * 60) + L",\"channel\":\"stable\"}";
}

// The reference text comes from JSONFormatter, so the exact-match checks in main need the raw
// writer to emit the same key order and escaping. status is false when i is a multiple of 7, which
// is 15 of the 100 entries.
std::wstring settingsReply() {
    Tarsel::JSONFormatter reply;
    for (int i = 0; i < kEntries; ++i) {
        Tarsel::JSONFormatter entry;
        entry.setString(L"name", entryName(i));
        entry.setBool(L"status", i % 7 != 0);
        entry.setString(L"value", entryValue(i));
        reply.appendObject(L"responses", entry);
    }
    return reply.toString();
}

// Only timestamp and status are read; the other members pass through to the output as they are.
const std::wstring kProgress =
    L"{\"timestamp\":1734340000123,\"status\":\"running\",\"percent\":42,"
    L"\"products\":[\"antivirus\",\"firewall\",\"vpn\"],\"phase\":\"download\"}";

std::wstring stringOf(const Value& value) {
    // It uses the stored length rather than a terminator, so the copy has exactly the string's
    // length.
    return std::wstring(value.GetString(), value.GetStringLength());
}

// Raw RapidJSON, reading what the settings client reads.
std::size_t readReplyRaw(const std::wstring& text, std::vector<Entry>& entries) {
    // Returns 0 on a parse error, a root that is not an object, or no responses array. Reading
    // stops at the first element that is not an object. Missing or mistyped fields keep the Entry
    // defaults of empty strings and false. Entries are appended, so the count returned includes
    // any the vector already held.
    Document document;
    document.Parse(text.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        return 0;
    }
    const auto responses = document.FindMember(L"responses");
    if (responses == document.MemberEnd() || !responses->value.IsArray()) {
        return 0;
    }
    for (const Value& element : responses->value.GetArray()) {
        if (!element.IsObject()) {
            break;
        }
        Entry entry;
        const auto name = element.FindMember(L"name");
        const auto status = element.FindMember(L"status");
        const auto value = element.FindMember(L"value");
        if (name != element.MemberEnd() && name->value.IsString()) {
            entry.name = stringOf(name->value);
        }
        if (status != element.MemberEnd() && status->value.IsBool()) {
            entry.status = status->value.GetBool();
        }
        if (value != element.MemberEnd() && value->value.IsString()) {
            entry.value = stringOf(value->value);
        }
        entries.push_back(std::move(entry));
    }
    return entries.size();
}

std::size_t readReplyFormatter(const std::wstring& text, std::vector<Entry>& entries) {
    Tarsel::JSONFormatter reply;
    std::vector<Tarsel::JSONFormatter> list;
    if (!reply.parse(text) || !reply.getObjectArray(L"responses", list)) {
        return 0;
    }
    for (const Tarsel::JSONFormatter& element : list) {
        Entry entry;
        element.getString(L"name", entry.name);
        element.getBool(L"status", entry.status);
        element.getString(L"value", entry.value);
        entries.push_back(std::move(entry));
    }
    return entries.size();
}

std::wstring writeReplyRaw(const std::vector<Entry>& entries) {
    Document document(rapidjson::kObjectType);
    // Each key and string is copied into the document's allocator, so the Entry strings need not
    // outlive the document.
    auto& allocator = document.GetAllocator();
    Value responses(rapidjson::kArrayType);
    for (const Entry& entry : entries) {
        Value object(rapidjson::kObjectType);
        object.AddMember(Value(L"name", allocator), Value(entry.name.c_str(), allocator), allocator);
        object.AddMember(Value(L"status", allocator), Value(entry.status), allocator);
        object.AddMember(Value(L"value", allocator), Value(entry.value.c_str(), allocator), allocator);
        responses.PushBack(object, allocator);
    }
    document.AddMember(Value(L"responses", allocator), responses, allocator);
    Buffer buffer;
    Writer writer(buffer);
    document.Accept(writer);
    // GetSize counts bytes, so it is divided by the character size to get the length in
    // characters.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

std::wstring writeReplyFormatter(const std::vector<Entry>& entries) {
    Tarsel::JSONFormatter reply;
    for (const Entry& entry : entries) {
        Tarsel::JSONFormatter object;
        object.setString(L"name", entry.name);
        object.setBool(L"status", entry.status);
        object.setString(L"value", entry.value);
        reply.appendObject(L"responses", object);
    }
    return reply.toString();
}

// The progress report: read "timestamp" and "status", then stamp a new time and write it.
std::wstring progressRaw(const std::wstring& text, std::wstring& status) {
    Document document;
    document.Parse(text.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        return std::wstring();
    }
    std::uint64_t timestamp = 0;
    const auto t = document.FindMember(L"timestamp");
    if (t != document.MemberEnd() && t->value.IsUint64()) {
        timestamp = t->value.GetUint64();
    }
    const auto s = document.FindMember(L"status");
    if (s != document.MemberEnd() && s->value.IsString()) {
        status = stringOf(s->value);
    }
    // RapidJSON's RemoveMember moves the last member into the freed slot, and AddMember appends.
    // The output order therefore differs from the input, and progressParser must give the same
    // order for the check in main to pass. Removing first leaves a single timestamp key; a missing
    // one is written as 1.
    if (t != document.MemberEnd()) {
        document.RemoveMember(t);
    }
    document.AddMember(Value(L"timestamp", document.GetAllocator()), Value(timestamp + 1),
                       document.GetAllocator());
    Buffer buffer;
    Writer writer(buffer);
    document.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

std::wstring progressParser(const std::wstring& text, std::wstring& status) {
    Tarsel::JSONParser parser;
    if (!parser.parse(text)) {
        return std::wstring();
    }
    std::uint64_t timestamp = 0;
    // timestamp starts at 0, and setUint64 writes back the value read plus one, as progressRaw
    // does.
    parser.getUint64(L"timestamp", timestamp);
    parser.getString(L"status", status);
    parser.setUint64(L"timestamp", timestamp + 1);
    return parser.toString();
}

}  // namespace

int main() {
    // Before any timing, the raw and wrapped paths are checked against each other. Both readers
    // must get 100 entries, both writers must reproduce the reply exactly, and the progress output
    // and status must match. Any mismatch exits with 1, so the timed cases do the same work.
    const std::wstring reply = settingsReply();
    std::vector<Entry> entries;
    readReplyRaw(reply, entries);
    std::vector<Entry> check;
    std::wstring rawStatus;
    std::wstring parserStatus;
    readReplyFormatter(reply, check);
    if (entries.size() != static_cast<std::size_t>(kEntries) || check.size() != entries.size() ||
        writeReplyRaw(entries) != reply || writeReplyFormatter(entries) != reply ||
        progressRaw(kProgress, rawStatus) != progressParser(kProgress, parserStatus) ||
        rawStatus != parserStatus || rawStatus != L"running") {
        std::fprintf(stderr, "the raw and wrapped work do not agree\n");
        return 1;
    }

    bench::Options options;
    // The reply suites use 200 iterations per run and 15 runs, so the median is the 8th run.
    options.iterations = 200;
    options.runs = 15;

    // The parse alone, then with the reading the settings client does; the difference
    // between the two ratios is the copy of each entry that getObjectArray hands out.
    bench::Suite parse("settings reply with 100 responses: parse", options);
    parse.add(
        "raw RapidJSON",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                Document document;
                document.Parse(reply.c_str());
                // Passing the document's address keeps the parse from being dropped as dead work.
                bench::doNotOptimize(&document);
            }
        },
        true);
    parse.add("JSONFormatter", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            Tarsel::JSONFormatter formatter;
            // The bool from parse is turned into a pointer only so that it can feed the sink.
            bench::doNotOptimize(reinterpret_cast<const void*>(formatter.parse(reply)));
        }
    });
    parse.add("JSONParser", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            Tarsel::JSONParser parser;
            bench::doNotOptimize(reinterpret_cast<const void*>(parser.parse(reply)));
        }
    });
    parse.run();

    bench::Suite read("settings reply with 100 responses: parse and read", options);
    read.add(
        "raw RapidJSON",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                // A fresh vector each time keeps the returned count at 100 and puts its growth
                // inside the timing.
                std::vector<Entry> out;
                bench::doNotOptimize(reinterpret_cast<const void*>(readReplyRaw(reply, out)));
            }
        },
        true);
    read.add("JSONFormatter", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<Entry> out;
            bench::doNotOptimize(reinterpret_cast<const void*>(readReplyFormatter(reply, out)));
        }
    });
    read.run();

    bench::Suite write("settings reply with 100 responses: build and serialise", options);
    write.add(
        "raw RapidJSON",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::wstring text = writeReplyRaw(entries);
                bench::doNotOptimize(text.data());
            }
        },
        true);
    write.add("JSONFormatter", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::wstring text = writeReplyFormatter(entries);
            bench::doNotOptimize(text.data());
        }
    });
    write.run();

    bench::Options small;
    // The short progress text gets 5000 iterations per run, against 200 for the reply suites.
    small.iterations = 5000;
    small.runs = 15;
    bench::Suite progress("progress report: parse, read, stamp and serialise", small);
    progress.add(
        "raw RapidJSON",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                std::wstring status;
                const std::wstring text = progressRaw(kProgress, status);
                bench::doNotOptimize(text.data());
            }
        },
        true);
    progress.add("JSONParser", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::wstring status;
            const std::wstring text = progressParser(kProgress, status);
            bench::doNotOptimize(text.data());
        }
    });
    // The last suite's run() result, always 0, becomes the exit code.
    return progress.run();
}
