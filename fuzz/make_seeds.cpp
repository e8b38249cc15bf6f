// Writes the seed corpora of the fuzz targets: the generated client calls every method of the
// service once, over a loopback transport that hands each request frame to the processor and
// its reply back to the client, and every request frame is written down:
//   <out>/processor/<nnn>-<method>   the frame's bytes after the length (one message)
//   <out>/frames/<nnn>-<method>      two chunk-choosing bytes, then the whole frame
//   <out>/frames/all                 two chunk-choosing bytes, then every frame back to back
// and, for the handler target, whole frames (with their lengths) of calls made with plausible
// arguments and the placeholders of its two clients:
//   <out>/handlers/<nnn>-<method>-<control|reader|flagged>   one request of that client (flagged:
//                                    the control client with every null flag set)
//   <out>/handlers/held              lockSession, a measurement and unlockSession
#include "fuzz/fuzz_support.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "transport/TBoundedBinaryProtocol.h"
#include "transport/TBoundedFramedTransport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <thrift/transport/TVirtualTransport.h>

namespace {

struct Frame {
    int number;
    std::string name;
    std::string bytes;  // with its length
};

// The client's byte stream: what the client flushes is one request frame, which the processor
// answers at once; the reply is what the client reads next.
class Loopback : public apache::thrift::transport::TVirtualTransport<Loopback> {
public:
    uint32_t read(uint8_t* buffer, uint32_t length) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, replies_.size() - replied_));
        std::copy(replies_.data() + replied_, replies_.data() + replied_ + n, buffer);
        replied_ += n;
        return n;
    }
    void write(const uint8_t* buffer, uint32_t length) { request_.append(reinterpret_cast<const char*>(buffer), length); }
    void flush() override {
        frames.push_back(request_);
        qvfuzz::CheckingLockHandler lock;
        path_.process(reinterpret_cast<const uint8_t*>(request_.data()) + 4, uint32_t(request_.size() - 4), lock);
        replies_.append(path_.wire->getBufferAsString());
        path_.wire->resetBuffer();
        request_.clear();
    }
    bool isOpen() const override { return true; }

    std::vector<std::string> frames;

private:
    std::string request_;
    std::string replies_;
    size_t replied_ = 0;
    qvfuzz::RequestPath path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder, holding processor/ and frames/>\n";
        return 2;
    }
    const std::string out = argv[1];
    auto loopback = std::make_shared<Loopback>();
    auto framed = std::make_shared<qvtransport::TBoundedFramedTransport>(loopback, nQVKRRemote100::thriftConfiguration());
    qvTavrelThriftInterface::qvTavrelEPConcurrentClient client(std::make_shared<qvtransport::TBoundedBinaryProtocol>(framed));
    std::vector<std::string> names;
    int failures = 0;
    qvtest::callEveryMethod(client, [&](int number, const char* name, const std::string& sent,
                                        const qvTavrelThriftInterface::RetStatus* status) {
        names.push_back(name);
        // The echo handler answers with the arguments it received.
        if (status != nullptr && (status->code != number || status->localizedTextDescription != sent)) {
            std::cerr << name << ": the echo differs from the call\n";
            ++failures;
        }
    });
    if (names.size() != loopback->frames.size()) {
        std::cerr << "one frame per call expected\n";
        return 1;
    }
    const std::string chunking("\x12\x34", 2);
    std::string all = chunking;
    for (size_t i = 0; i < names.size(); ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%03zu-", i);
        const std::string& frame = loopback->frames[i];
        writeFile(out + "/processor/" + prefix + names[i], frame.substr(4));
        writeFile(out + "/frames/" + prefix + names[i], chunking + frame);
        all += frame;
    }
    writeFile(out + "/frames/all", all);

    // The handler target's seeds: each method called with texts that name the served session's
    // channels and pipe, as each of the standing clients.
    const std::string pipe = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, qvfuzz::kResource,
                                                            qvfuzz::kChannels);
    auto settingsOf = [&](uint32_t client, uint64_t nulls) {
        qvtest::CallSettings settings;
        settings.vi = static_cast<int32_t>(client);
        settings.nulls = nulls;
        settings.numbers["clientID"] = static_cast<int32_t>(client);
        settings.numbers["processID"] = 1;
        settings.texts["channelName"] = "0";
        settings.texts["channelsString"] = "0,1";
        settings.texts["devGUID"] = pipe;
        return settings;
    };
    const struct {
        const char* name;
        uint32_t client;
        uint64_t nulls;
    } variants[] = {{"control", qvfuzz::kControlClient, 0},
                    {"reader", qvfuzz::kReaderClient, 0},
                    {"flagged", qvfuzz::kControlClient, ~uint64_t(0)}};
    for (size_t i = 0; i < names.size(); ++i) {
        for (const auto& variant : variants) {
            loopback->frames.clear();
            qvtest::callMethodWith(client, int(i) + 1, settingsOf(variant.client, variant.nulls));
            char prefix[8];
            std::snprintf(prefix, sizeof prefix, "%03zu-", i);
            writeFile(out + "/handlers/" + prefix + names[i] + "-" + variant.name, loopback->frames.at(0));
        }
    }
    loopback->frames.clear();
    for (int number : {7, 5, 129}) {  // lockSession, measureMultiple, unlockSession
        qvtest::callMethodWith(client, number, settingsOf(qvfuzz::kControlClient, 0));
    }
    std::string held;
    for (const std::string& frame : loopback->frames) {
        held += frame;
    }
    writeFile(out + "/handlers/held", held);
    std::cout << names.size() << " methods written to " << out << "\n";
    return failures == 0 ? 0 : 1;
}
