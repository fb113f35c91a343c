// CJson text and binary forms side by side with nlohmann/json (its
// order-keeping type, text and CBOR) and RapidJSON, on documents the size of
// the configuration, of a client's page state and of a binjson reply. The
// reply's binary form is written by a fresh writer (as the redraw does) and
// by a reused one, beside CBOR into a fresh and a reused vector and beside a
// plain copy of its bytes.
//
// Goals on the reply: a fresh writer at least twice as fast as CBOR into a
// fresh vector, a reused writer within 4 times a plain copy of the reply's
// bytes. The BM_Goal benchmarks run both sides in turn in one loop and
// report the ratio of their times.
#include "core/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ordered_json = nlohmann::ordered_json;

// About 130 nodes: the server keys, two links and nine boards.
std::string ConfigText()
{
    CJson doc;
    doc.GetAt("DataFolder") = "%TMP%/data";
    doc.GetAt("WebRootDir") = "/srv/tovrin/webroot";
    doc.GetAt("localhostonly") = true;
    doc.GetAt("httpport") = 8080;
    doc.GetAt("wsport") = 4444;
    doc.GetAt("OpenBrowser") = false;
    for (int l = 0; l < 2; ++l) {
        CJson& link = doc.GetAt("links").GetAt(l);
        link.GetAt("type") = l ? "USB" : "PCI";
        link.GetAt("arg") = l ? 4660 : 0;
    }
    for (int s = 0; s < 9; ++s) {
        CJson& b = doc.GetAt("boards").GetAt(s);
        CJson& c = b.GetAt("control");
        c.GetAt("buffer") = 4096;
        c.GetAt("force_run") = false;
        c.GetAt("inibit_trigger") = false;
        c.GetAt("test_pattern") = s == 3;
        c.GetAt("tt_link_prop_en") = false;
        b.GetAt("post_trigger") = 100 + s;
        b.GetAt("test_pulse") = "disabled";
        for (int d = 0; d < 4; ++d)
            b.GetAt("dac").GetAt(d) = d < 2 ? 1792 : 2048;
    }
    return doc.tostring(true);
}

// About 300 nodes: the "display" object of a client's page state.
void BuildState(CJson& doc)
{
    CJson& d = doc.GetAt("display");
    const char* vals[] = {"run_number", "trigger_mode", "soft_rate", "seldata", "num_fft", "seltrgbrd",
                          "delaytrg", "leveltrg", "selchtrg", "seltrgmode"};
    for (const char* v : vals) {
        d.GetAt(v).GetAt("val") = 0;
        d.GetAt(v).GetAt("hidden") = false;
    }
    const char* checks[] = {"write_file", "stop_live", "one_plot", "fft_average", "falledge"};
    for (const char* c : checks) {
        d.GetAt(c).GetAt("checked") = false;
        d.GetAt(c).GetAt("hidden") = false;
    }
    d.GetAt("rate").GetAt("html") = "12.5";
    for (const char* a : {"rmsfft", "trg_apl", "selbrd", "selch", "seltrgch"})
        for (int t = 0; t < 2; ++t) {
            d.GetAt(a).GetAt(t).GetAt("html") = "RMS=1.25";
            d.GetAt(a).GetAt(t).GetAt("hidden") = false;
        }
    d.GetAt("trigger").GetAt("css").GetAt("background-color") = "black";
    for (int s = 0; s < 9; ++s) {
        CJson& st = d.GetAt("boards").GetAt(s).GetAt("status");
        st.GetAt("label").GetAt("html") = s;
        for (const char* led : {"run", "ready", "busy"}) {
            st.GetAt(led).GetAt("hidden") = false;
            st.GetAt(led).GetAt("css").GetAt("background-color") = s % 2 ? "green" : "black";
        }
        st.GetAt("temperature").GetAt("html") = "41 43";
        st.GetAt("event_num").GetAt("html") = 123456 + s;
    }
}

std::string StateText()
{
    CJson doc;
    BuildState(doc);
    return doc.tostring();
}

// The page state plus nine plots, each with its state and a display list of
// several kilobytes as a binary value.
void BuildReply(CJson& doc)
{
    BuildState(doc);
    const char* plots[] = {"trg", "cf", "n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms", "n2rms2"};
    int n = 0;
    for (const char* p : plots) {
        CJson& state = doc.GetAt(p);
        state.GetAt("plotname") = p;
        state.GetAt("plotvisible") = true;
        for (const char* axis : {"axisx", "axisy"}) {
            state.GetAt(axis).GetAt("min") = -1.5;
            state.GetAt(axis).GetAt("max") = 4095.0;
        }
        std::vector<uint8_t> list(size_t(4096 + 2048 * n++));
        for (size_t i = 0; i < list.size(); ++i)
            list[i] = uint8_t(i * 7);
        doc.GetAt((std::string(p) + "_canvas").c_str()) = std::move(list);
    }
}

ordered_json ToNlohmann(const CJson& j)
{
    switch (j.type) {
    case CJson::JSON_STRING: return j.text;
    case CJson::JSON_NUMBER: return j.number;
    case CJson::JSON_BOOL: return j.flag;
    case CJson::JSON_BINARY: return ordered_json::binary(j.bytes);
    case CJson::JSON_OBJECT: {
        ordered_json o = ordered_json::object();
        for (const CJson& c : j.children)
            o[c.name] = ToNlohmann(c);
        return o;
    }
    case CJson::JSON_ARRAY: {
        ordered_json a = ordered_json::array();
        for (const CJson& c : j.children)
            a.push_back(ToNlohmann(c));
        return a;
    }
    }
    return nullptr;
}

const std::string& Text(int which)
{
    static const std::string config = ConfigText();
    static const std::string state = StateText();
    return which ? state : config;
}

void BM_Parse_CJson(benchmark::State& st)
{
    const std::string& text = Text(int(st.range(0)));
    for (auto _ : st) {
        CJson j;
        benchmark::DoNotOptimize(j.Parse(text.c_str()));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& st)
{
    const std::string& text = Text(int(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(ordered_json::parse(text));
    st.SetBytesProcessed(int64_t(st.iterations() * text.size()));
}

void BM_Parse_RapidJSON(benchmark::State& st)
{
    const std::string& text = Text(int(st.range(0)));
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse(text.c_str());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * text.size()));
}

// range(0): document; range(1): 1 pretty, 0 compact.
void BM_Print_CJson(benchmark::State& st)
{
    CJson j;
    j.Parse(Text(int(st.range(0))).c_str());
    for (auto _ : st)
        benchmark::DoNotOptimize(j.tostring(st.range(1) != 0));
}

void BM_Print_Nlohmann(benchmark::State& st)
{
    ordered_json j = ordered_json::parse(Text(int(st.range(0))));
    for (auto _ : st)
        benchmark::DoNotOptimize(st.range(1) ? j.dump(2) : j.dump());
}

void BM_Print_RapidJSON(benchmark::State& st)
{
    rapidjson::Document d;
    d.Parse(Text(int(st.range(0))).c_str());
    for (auto _ : st) {
        rapidjson::StringBuffer buf;
        if (st.range(1)) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
            w.SetIndent(' ', 2);
            d.Accept(w);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            d.Accept(w);
        }
        benchmark::DoNotOptimize(buf.GetString());
    }
}

// The reply as the redraw sends it: the binjson code, then the document.
void WriteReply(const CJson& doc, CDataWriter& w)
{
    w.WriteUint8(0x86);
    doc.tobin(w);
    w.buffer->resize(w.pos);
}

// A fresh writer per reply, as the redraw makes one.
void BM_ToBin_CJson_Fresh(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    size_t size = 0;
    for (auto _ : st) {
        CDataWriter w;
        WriteReply(doc, w);
        size = w.pos;
        benchmark::DoNotOptimize(w.storage.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * size));
}

// One writer for every reply, as a connection could keep.
void BM_ToBin_CJson_Reused(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    CDataWriter w;
    for (auto _ : st) {
        w.pos = 0;
        WriteReply(doc, w);
        benchmark::DoNotOptimize(w.storage.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * w.storage.size()));
}

// The floor of the reused writer: the reply's bytes copied in one run into
// a vector of the same size.
void BM_ToBin_Memcpy(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    CDataWriter w;
    WriteReply(doc, w);
    std::vector<uint8_t> out(w.storage.size());
    for (auto _ : st) {
        std::memcpy(out.data(), w.storage.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations() * out.size()));
}

// A fresh vector per reply (to_cbor's own result).
void BM_ToCbor_Nlohmann_Fresh(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    ordered_json j = ToNlohmann(doc);
    size_t size = 0;
    for (auto _ : st) {
        std::vector<uint8_t> out = ordered_json::to_cbor(j);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * size));
}

// One vector for every reply, emptied and appended to.
void BM_ToCbor_Nlohmann_Reused(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    ordered_json j = ToNlohmann(doc);
    std::vector<uint8_t> out;
    for (auto _ : st) {
        out.clear();
        ordered_json::to_cbor(j, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * out.size()));
}

// Times two steps run in turn; ratio = first's time / second's.
template <class A, class B>
void RatioOf(benchmark::State& st, A first, B second)
{
    std::chrono::duration<double> a{0}, b{0};
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        first();
        const auto t1 = std::chrono::steady_clock::now();
        second();
        const auto t2 = std::chrono::steady_clock::now();
        a += t1 - t0;
        b += t2 - t1;
    }
    st.counters["ratio"] = a / b;
}

void BM_Goal_CborFreshOverToBinFresh(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    const ordered_json j = ToNlohmann(doc);
    RatioOf(
        st,
        [&] {
            std::vector<uint8_t> out = ordered_json::to_cbor(j);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            CDataWriter w;
            WriteReply(doc, w);
            benchmark::DoNotOptimize(w.storage.data());
        });
    st.counters["goal_at_least"] = 2;
}

void BM_Goal_ToBinReusedOverMemcpy(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    CDataWriter w;
    WriteReply(doc, w);
    const std::vector<uint8_t> reply = w.storage;
    std::vector<uint8_t> copy(reply.size());
    RatioOf(
        st,
        [&] {
            w.pos = 0;
            WriteReply(doc, w);
            benchmark::DoNotOptimize(w.storage.data());
        },
        [&] {
            std::memcpy(copy.data(), reply.data(), copy.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        });
    st.counters["goal_at_most"] = 4;
}

void BM_FromBin_CJson(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    CDataWriter w;
    doc.tobin(w);
    for (auto _ : st) {
        CJson j;
        CDataView view(w.storage.data(), 0, uint32_t(w.pos));
        benchmark::DoNotOptimize(j.FromBin(view));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * w.pos));
}

void BM_FromCbor_Nlohmann(benchmark::State& st)
{
    CJson doc;
    BuildReply(doc);
    std::vector<uint8_t> cbor = ordered_json::to_cbor(ToNlohmann(doc));
    for (auto _ : st)
        benchmark::DoNotOptimize(ordered_json::from_cbor(cbor));
    st.SetBytesProcessed(int64_t(st.iterations() * cbor.size()));
}

} // namespace

// Argument 0: the configuration; 1: the page state.
BENCHMARK(BM_Parse_CJson)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_RapidJSON)->Arg(0)->Arg(1);
BENCHMARK(BM_Print_CJson)->Args({0, 1})->Args({1, 0});
BENCHMARK(BM_Print_Nlohmann)->Args({0, 1})->Args({1, 0});
BENCHMARK(BM_Print_RapidJSON)->Args({0, 1})->Args({1, 0});
BENCHMARK(BM_ToBin_CJson_Fresh);
BENCHMARK(BM_ToCbor_Nlohmann_Fresh);
BENCHMARK(BM_ToBin_CJson_Reused);
BENCHMARK(BM_ToCbor_Nlohmann_Reused);
BENCHMARK(BM_ToBin_Memcpy);
BENCHMARK(BM_Goal_CborFreshOverToBinFresh);
BENCHMARK(BM_Goal_ToBinReusedOverMemcpy);
BENCHMARK(BM_FromBin_CJson);
BENCHMARK(BM_FromCbor_Nlohmann);

BENCHMARK_MAIN();
