// tarvik_open_uri + tarvik_close_uri of a typical FTP locator, in nanoseconds per call.
#include <benchmark/benchmark.h>

#include "uri.h"

namespace {

void BM_tarvik_open_uri(benchmark::State &state)
{
    const char *text = "ftp@passive://update:secret@update.example.com:2121/firmware/stb/"
                       "image-5.0.2.bin?md5=1&retry=3";
    for (auto _ : state) {
        tarvik_uri_t *uri = tarvik_open_uri(text);
        benchmark::DoNotOptimize(uri->m_port);
        tarvik_close_uri(uri);
    }
}
BENCHMARK(BM_tarvik_open_uri);

void BM_tarvik_open_uri_plain(benchmark::State &state)
{
    for (auto _ : state) {
        tarvik_uri_t *uri = tarvik_open_uri("ftp://192.168.0.1/pub/file.txt");
        benchmark::DoNotOptimize(uri->m_port);
        tarvik_close_uri(uri);
    }
}
BENCHMARK(BM_tarvik_open_uri_plain);

} // namespace

BENCHMARK_MAIN();
