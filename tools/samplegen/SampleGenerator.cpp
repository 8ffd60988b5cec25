// Synthesises the built-in starter pack: short one-shot drum sounds as 44.1 kHz 16-bit
// mono WAV files, each titled with an "INAM" entry.
//
//     kolvex_samplegen <output-folder>
//
// The build runs it and puts the files into the run folder's SampleTracks. The noise is
// seeded, so every run writes the same files.

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace
{
// Every sample count, time and filter frequency below is converted with this rate, and writeWav
// writes the same rate into each file.
constexpr double sampleRate = 44100.0;
constexpr double twoPi = 6.283185307179586476925286766559;

using Signal = std::vector<double>;

// xorshift64*: small, fast, and the same sequence everywhere (unlike the standard
// library's distributions).
class Noise
{
public:
    // Or-ing 1 into the seed keeps the state non-zero; a zero state would stay zero through every
    // shift and xor, and the generator would return the same value forever.
    explicit Noise (std::uint64_t seed) : state (seed | 1u) {}

    double next()   // uniform in [-1, 1)
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The top 53 bits are scaled by 2 / 2^53 into [0, 2) and then shifted down by 1; for
        // example, bits >> 11 equal to 2^52 gives exactly 0.
        const std::uint64_t bits = state * 0x2545F4914F6CDD1DULL;
        return (double) (bits >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

private:
    std::uint64_t state;
};

// Second-order sections after the well-known audio-EQ cookbook formulas.
class Biquad
{
public:
    // Each factory returns a filter with empty history, so Biquad::lowPass (f).process (signal)
    // filters one signal starting from silence. A filter object reused on a second signal would
    // carry the first signal's tail into it.
    static Biquad lowPass (double frequency, double q = 0.7071) { return make (frequency, q, Kind::lowPass); }
    static Biquad highPass (double frequency, double q = 0.7071) { return make (frequency, q, Kind::highPass); }
    static Biquad bandPass (double frequency, double q) { return make (frequency, q, Kind::bandPass); }

    double process (double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1; x1 = x;
        y2 = y1; y1 = y;
        return y;
    }

    void process (Signal& signal)
    {
        for (auto& s : signal)
            s = process (s);
    }

private:
    enum class Kind { lowPass, highPass, bandPass };

    static Biquad make (double frequency, double q, Kind kind)
    {
        // w is the frequency in radians per sample, and alpha sets the bandwidth from q. For 1400
        // Hz, w is about 0.199; with q 0.7071, alpha is about 0.140.
        const double w = twoPi * frequency / sampleRate;
        const double cosW = std::cos (w), alpha = std::sin (w) / (2.0 * q);
        double n0 = 0, n1 = 0, n2 = 0;
        switch (kind)
        {
            case Kind::lowPass:  n0 = (1.0 - cosW) / 2.0; n1 = 1.0 - cosW;    n2 = n0; break;
            case Kind::highPass: n0 = (1.0 + cosW) / 2.0; n1 = -(1.0 + cosW); n2 = n0; break;
            case Kind::bandPass: n0 = alpha;              n1 = 0.0;           n2 = -alpha; break;
        }
        // All coefficients are divided by 1 + alpha, so process never divides.
        const double d0 = 1.0 + alpha;
        Biquad f;
        f.b0 = n0 / d0; f.b1 = n1 / d0; f.b2 = n2 / d0;
        f.a1 = -2.0 * cosW / d0; f.a2 = (1.0 - alpha) / d0;
        return f;
    }

    // These defaults make a default-constructed Biquad pass its input through unchanged.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Band-limited square wave (polyBLEP), for the metallic sounds: a naive square would
// fold its upper harmonics back as inharmonic whistles.
class Square
{
public:
    // increment is the phase step per sample. At the highest frequency used here, 800 * 1.8 = 1440
    // Hz, it is about 0.033, so each edge correction touches only one sample on either side of the
    // edge.
    explicit Square (double frequency) : increment (frequency / sampleRate) {}

    double next()
    {
        double value = phase < 0.5 ? 1.0 : -1.0;
        // The plain value jumps up at phase 0 and down at phase 0.5. blep (phase) softens the
        // rising edge, and blep of the phase moved by half a cycle, subtracted, softens the
        // falling edge.
        value += blep (phase);
        value -= blep (std::fmod (phase + 0.5, 1.0));
        phase += increment;
        if (phase >= 1.0)
            phase -= 1.0;
        return value;
    }

private:
    double blep (double t) const
    {
        if (t < increment)
        {
            // Just after an edge, t is rescaled to [0, 1) and the correction runs from -1 up to 0.
            // A sample landing exactly on a rising edge therefore becomes 1 - 1 = 0, halfway
            // across the jump.
            t /= increment;
            return t + t - t * t - 1.0;
        }
        if (t > 1.0 - increment)
        {
            // Just before an edge, t maps to (-1, 0], and the correction (t + 1)^2 rises from 0 to
            // 1 as the edge approaches.
            t = (t - 1.0) / increment;
            return t * t + t + t + 1.0;
        }
        return 0.0;
    }

    double phase = 0.0;
    double increment;
};

// Seconds are rounded to the nearest sample: samples (0.6) is 26460 and samples (0.0004) is 18.
int samples (double seconds) { return (int) std::lround (seconds * sampleRate); }
double timeOf (int i) { return (double) i / sampleRate; }
double decay (double t, double tau) { return std::exp (-t / tau); }

// A sine whose frequency glides from start to end with the given time constant.
Signal pitchedSine (int length, double start, double end, double glide, double tau)
{
    // The phase advances at the current frequency, end + (start - end) * exp (-t / glide), so the
    // glide has no jumps. In the kick, 165 Hz falls to about 90 Hz after 32 ms and tends towards
    // 47 Hz. Each sample is read before the phase advances, so every sine starts at 0.
    Signal out ((size_t) length);
    double phase = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = timeOf (i);
        out[(size_t) i] = std::sin (phase) * decay (t, tau);
        phase += twoPi * (end + (start - end) * decay (t, glide)) / sampleRate;
    }
    return out;
}

Signal whiteNoise (int length, Noise& noise)
{
    // Each call draws length values from the given generator. In snare the snap reuses the Noise
    // after the wires, so its values depend on the wires being drawn first.
    Signal out ((size_t) length);
    for (auto& s : out)
        s = noise.next();
    return out;
}

// The six detuned squares of the classic analogue hi-hat.
Signal metal (int length)
{
    std::vector<Square> oscillators;
    for (double f : { 205.3, 304.4, 369.6, 522.7, 540.0, 800.0 })
        oscillators.emplace_back (f * 1.8);
    Signal out ((size_t) length);
    for (auto& s : out)
    {
        double sum = 0.0;
        for (auto& o : oscillators)
            sum += o.next();
        // Dividing by the oscillator count keeps the sum within the range of a single square.
        s = sum / 6.0;
    }
    return out;
}

void mix (Signal& into, const Signal& add, double gain, const std::function<double (double)>& envelope)
{
    // Only the length both signals share is mixed, and the envelope is evaluated at each sample's
    // time in seconds.
    for (size_t i = 0; i < into.size() && i < add.size(); ++i)
        into[i] += gain * add[i] * envelope (timeOf ((int) i));
}

void saturate (Signal& signal, double drive)
{
    // Dividing by tanh (drive) keeps full scale at full scale and bends everything below it. With
    // drive 1.8, an input of 0.5 becomes about 0.716 / 0.947 ≈ 0.756.
    for (auto& s : signal)
        s = std::tanh (drive * s) / std::tanh (drive);
}

// Removes DC, shapes the first and last moments so that the sound starts and ends at
// silence without a click, and sets the peak level.
void finish (Signal& signal, double fadeInSeconds, double fadeOutSeconds, double peakDecibels)
{
    // The DC filter runs first so that the fades bring the filtered signal to zero at both ends.
    // The peak is measured last, on the signal as it will be written.
    auto dcBlock = Biquad::highPass (25.0);
    dcBlock.process (signal);

    const int n = (int) signal.size();
    // Each fade lasts at least two samples, so fadeIn - 1 and fadeOut - 1 are never zero. An
    // 18-sample fade scales sample 0 by 0 and sample 17 by 1 along a raised cosine.
    const int fadeIn = std::max (2, samples (fadeInSeconds));
    const int fadeOut = std::max (2, samples (fadeOutSeconds));
    for (int i = 0; i < fadeIn && i < n; ++i)
        signal[(size_t) i] *= 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * i / (fadeIn - 1));
    for (int i = 0; i < fadeOut && i < n; ++i)
        signal[(size_t) (n - 1 - i)] *= 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * i / (fadeOut - 1));

    double peak = 0.0;
    for (double s : signal)
        peak = std::max (peak, std::abs (s));
    // A silent signal is left unchanged. Otherwise the peak is set to peakDecibels; for example,
    // -1 dB gives a peak of about 0.891.
    if (peak > 0.0)
    {
        const double gain = juce::Decibels::decibelsToGain (peakDecibels) / peak;
        for (auto& s : signal)
            s *= gain;
    }
}

Signal kick()
{
    const int n = samples (0.6);
    Signal out = pitchedSine (n, 165.0, 47.0, 0.032, 0.17);
    mix (out, pitchedSine (n, 900.0, 200.0, 0.004, 0.006), 0.25, [] (double) { return 1.0; });

    // Each sound builds its own Noise from a fixed seed, so its file does not depend on which
    // sounds were generated before it.
    Noise noise (0x4B1C);
    Signal beater = whiteNoise (n, noise);
    Biquad::lowPass (3500.0).process (beater);
    mix (out, beater, 0.35, [] (double t) { return decay (t, 0.0025); });

    saturate (out, 1.8);
    finish (out, 0.0004, 0.06, -1.0);
    return out;
}

Signal snare()
{
    const int n = samples (0.4);
    Signal out = pitchedSine (n, 230.0, 185.0, 0.015, 0.055);
    mix (out, pitchedSine (n, 360.0, 330.0, 0.01, 0.03), 0.45, [] (double) { return 1.0; });

    Noise noise (0x5A4E);
    Signal wires = whiteNoise (n, noise);
    Biquad::highPass (1400.0).process (wires);
    Biquad::lowPass (10000.0).process (wires);
    // The wires decay with a 100 ms time constant; the snap below is band-passed around 4200 Hz
    // and decays with 18 ms.
    mix (out, wires, 1.6, [] (double t) { return decay (t, 0.1); });

    Signal snap = whiteNoise (n, noise);
    Biquad::bandPass (4200.0, 1.2).process (snap);
    mix (out, snap, 1.4, [] (double t) { return decay (t, 0.018); });

    finish (out, 0.0004, 0.05, -1.5);
    return out;
}

Signal clap()
{
    const int n = samples (0.55);
    Noise noise (0xC1A9);
    Signal source = whiteNoise (n, noise);
    Biquad::bandPass (1150.0, 1.1).process (source);
    Biquad::highPass (500.0).process (source);

    // Several hands a few milliseconds apart, then the room.
    auto envelope = [] (double t)
    {
        // The envelope takes the maximum of the bursts rather than their sum. At t = 10.5 ms the
        // first burst has fallen to about 0.15 while the second starts at 1, so the envelope is 1.
        double e = 0.0;
        for (double start : { 0.0, 0.0105, 0.0215 })
            if (t >= start)
                e = std::max (e, decay (t - start, 0.0055));
        constexpr double tailStart = 0.032;
        if (t >= tailStart)
            e = std::max (e, decay (t - tailStart, 0.11));
        return e;
    };

    // The envelope is applied by mixing into silence, because mix shapes only the signal being
    // added.
    Signal out ((size_t) n, 0.0);
    mix (out, source, 1.0, envelope);
    finish (out, 0.0003, 0.08, -2.0);
    return out;
}

// seconds sets the length and the fade-out, which is a fifth of the length: the closed hat fades
// over its last 50 ms and the open hat over 200 ms.
Signal hiHat (double seconds, double tau, std::uint64_t seed, double peak)
{
    const int n = samples (seconds);
    Noise noise (seed);
    Signal source = metal (n);
    mix (source, whiteNoise (n, noise), 0.6, [] (double) { return 1.0; });
    // Two identical high-pass sections in series cut below 6800 Hz more steeply than one section
    // would.
    Biquad::highPass (6800.0).process (source);
    Biquad::highPass (6800.0).process (source);
    Biquad::bandPass (10500.0, 0.8).process (source);
    Biquad::lowPass (16000.0).process (source);

    Signal out ((size_t) n, 0.0);
    mix (out, source, 1.0, [tau] (double t) { return decay (t, tau); });
    finish (out, 0.0003, seconds * 0.2, peak);
    return out;
}

Signal tom()
{
    const int n = samples (0.8);
    Signal out = pitchedSine (n, 150.0, 98.0, 0.07, 0.24);
    mix (out, pitchedSine (n, 230.0, 150.0, 0.05, 0.09), 0.25, [] (double) { return 1.0; });

    Noise noise (0x7031);
    Signal stick = whiteNoise (n, noise);
    Biquad::lowPass (2500.0).process (stick);
    mix (out, stick, 0.3, [] (double t) { return decay (t, 0.008); });

    saturate (out, 1.3);
    finish (out, 0.0004, 0.1, -1.5);
    return out;
}

Signal rim()
{
    const int n = samples (0.25);
    Signal out = pitchedSine (n, 1750.0, 1720.0, 0.01, 0.011);
    mix (out, pitchedSine (n, 540.0, 520.0, 0.01, 0.028), 0.6, [] (double) { return 1.0; });

    Noise noise (0x81B0);
    Signal click = whiteNoise (n, noise);
    Biquad::bandPass (3200.0, 1.5).process (click);
    mix (out, click, 0.8, [] (double t) { return decay (t, 0.004); });

    // Here the whole mix is high-passed, the sines included, not just a noise layer.
    Biquad::highPass (250.0).process (out);
    finish (out, 0.0002, 0.05, -3.0);
    return out;
}

Signal cowbell()
{
    const int n = samples (0.6);
    Square low (540.0), high (800.0);
    Signal source ((size_t) n);
    for (auto& s : source)
        s = 0.6 * low.next() + 0.4 * high.next();
    Biquad::bandPass (1600.0, 1.4).process (source);
    Biquad::lowPass (6000.0).process (source);

    Signal out ((size_t) n, 0.0);
    // The strike (0.65, 18 ms) and the ring (0.35, 160 ms) sum to 1 at t = 0.
    mix (out, source, 1.0, [] (double t) { return 0.65 * decay (t, 0.018) + 0.35 * decay (t, 0.16); });
    finish (out, 0.0003, 0.08, -4.0);
    return out;
}

struct Sound
{
    const char* fileName;
    const char* title;
    // make is called only when its file is about to be written.
    std::function<Signal()> make;
};

bool writeWav (const juce::File& file, const juce::String& title, const Signal& signal)
{
    // The old file is removed first because a juce::FileOutputStream opened on an existing file
    // appends to its end.
    if (file.exists() && ! file.deleteFile())
        return false;

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;

    juce::StringPairArray metadata;
    metadata.set ("INAM", title);

    juce::WavAudioFormat wav;
    // If no writer is created, stream still owns the output stream and deletes it on return.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 1, 16, metadata, 0));
    if (writer == nullptr)
        return false;
    stream.release();   // the writer owns it now

    // The writer turns these floats into 16-bit samples. finish has left every peak at -1 dB or
    // lower, so no sample reaches full scale.
    juce::AudioBuffer<float> buffer (1, (int) signal.size());
    for (size_t i = 0; i < signal.size(); ++i)
        buffer.setSample (0, (int) i, (float) signal[i]);
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()) && writer->flush();
}
} // namespace

int main (int argc, char* argv[])
{
    // A wrong argument count exits with 2; every other failure exits with 1.
    if (argc != 2)
    {
        std::cerr << "usage: kolvex_samplegen <output-folder>\n";
        return 2;
    }

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    // A relative argument is resolved against the working directory.
    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    const Sound sounds[] = {
        { "Kick_01.wav", "Kick", kick },
        { "Snare_01.wav", "Snare", snare },
        { "Clap_01.wav", "Clap", clap },
        { "ClosedHat_01.wav", "Closed Hat", [] { return hiHat (0.25, 0.032, 0xC105ED, -5.0); } },
        { "OpenHat_01.wav", "Open Hat", [] { return hiHat (1.0, 0.28, 0x09E4, -5.0); } },
        { "Tom_01.wav", "Tom", tom },
        { "Rim_01.wav", "Rim", rim },
        { "Cowbell_01.wav", "Cowbell", cowbell },
    };

    // The loop stops at the first file it cannot write; files written before that one stay on
    // disk.
    for (const auto& sound : sounds)
    {
        const auto file = folder.getChildFile (sound.fileName);
        if (! writeWav (file, sound.title, sound.make()))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
    }
    return 0;
}
