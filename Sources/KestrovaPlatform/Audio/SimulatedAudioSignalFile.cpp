// SimulatedAudioSignal::fromWAVFile, apart from the rest of the class: only test programs and benchmarks read audio
// files (kestrova_platform_AudioFiles), so the program does not link libsndfile and its codecs.
#include "KestrovaPlatform/Audio/SimulatedAudioSignal.h"

#include <sndfile.h>

namespace kestrova {

std::shared_ptr<const SimulatedAudioSignal> SimulatedAudioSignal::fromWAVFile(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) throw LoadError("cannot open " + file.string() + ": " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* handle;
        ~Closer() { sf_close(handle); }
    } closer{handle};
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) throw LoadError("no audio in " + file.string());
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(handle, samples.data(), info.frames);
    if (read < 0) throw LoadError("cannot decode " + file.string());
    samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    return std::make_shared<const SimulatedAudioSignal>(info.samplerate, static_cast<std::uint32_t>(info.channels),
                                                        std::move(samples));
}

} // namespace kestrova
