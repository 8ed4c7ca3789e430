/*
 * Gets vectors for texts from an embedding server on this machine, over its HTTP interface, and
 * checks whether such a server is ready. A caller first waits with embedder_ready, then makes an
 * embedder for the same port and calls embed with batches of texts. The embedder holds only its
 * settings, so each call stands alone.
 */
#include "embedder.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/engine_system.hpp"

namespace orvane::engine {
namespace {

using platform::local_request;

std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

class HttpEmbedder : public documents::Embedder {
public:
    HttpEmbedder(std::string model, int port, std::string prefix)
        : model_(std::move(model)), port_(port), prefix_(std::move(prefix)) {}

    std::string model() const override { return model_; }

    // On success there is one entry for each text, in the order given, and an empty vector marks a
    // text that got none; callers must allow for that. An error means the batch as a whole failed.
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
        nlohmann::json input = nlohmann::json::array();
        for (const auto& text : texts) input.push_back(prefix_ + text);
        const std::string body =
            nlohmann::json{{"model", model_}, {"input", input}, {"encoding_format", "float"}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
        const auto answer =
            local_request(base(port_) + "/v1/embeddings", &body, std::chrono::seconds(300));
        const std::string server = "the embedding server on port " + std::to_string(port_);
        if (!answer.error.empty()) return Error{server + " cannot be reached: " + answer.error};
        if (answer.status != 200) {
            // One text the server refuses (too long for its batch, say) must
            // not cost the others their vectors: each is asked alone, and one
            // refused alone is left without.
            if (answer.status >= 400 && answer.status < 500 && texts.size() > 1) {
                // Three texts of which the second is refused cost four requests and give a vector,
                // an empty one and a vector. The size test above ends the recursion: a single
                // refused text goes on to the error below.
                std::vector<std::vector<float>> vectors;
                for (const auto& text : texts) {
                    // Passes the text without its prefix, since the inner call adds it.
                    auto one = embed({text});
                    // Taking the first entry is sound because a successful call returns as many
                    // entries as texts, here one.
                    vectors.push_back(one ? std::move(one.value()[0]) : std::vector<float>{});
                }
                return vectors;
            }
            return Error{server + " answered HTTP " + std::to_string(answer.status) + ": " +
                         answer.body.substr(0, 300)};
        }
        try {
            const auto json = nlohmann::json::parse(answer.body);
            // Sized beforehand and filled by each item's index, so the server may answer in any
            // order; a text it leaves out keeps an empty vector.
            std::vector<std::vector<float>> vectors(texts.size());
            for (const auto& item : json.at("data")) {
                const auto index = item.at("index").get<std::size_t>();
                if (index >= vectors.size())
                    return Error{server + " answered for a text it was not sent"};
                vectors[index] = item.at("embedding").get<std::vector<float>>();
            }
            return vectors;
        } catch (const nlohmann::json::exception& error) {
            return Error{server +
                         " answered with something that is not embeddings: " + error.what()};
        }
    }

private:
    std::string model_;
    int port_;
    std::string prefix_;
};

}  // namespace

std::unique_ptr<documents::Embedder> http_embedder(std::string model, int port,
                                                   std::string prefix) {
    return std::make_unique<HttpEmbedder>(std::move(model), port, std::move(prefix));
}

// The deadline is looked at only after a failed try, so a wait of zero still asks once. A try
// begun just before the deadline is not cut short: with its five-second limit, a wait of 120
// seconds can last about 125.
bool embedder_ready(int port, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto answer = local_request(base(port) + "/health", nullptr, std::chrono::seconds(5));
        if (answer.error.empty() && answer.status == 200) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A server that is not up yet can fail at once, and without this pause the loop would
        // spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace orvane::engine
