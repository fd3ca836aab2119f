/*
 * Runs HTTP requests for callers on one worker thread that drives a libcurl multi handle. A
 * request is checked on the caller's thread, wrapped in a transfer and queued; the worker takes
 * the queue over, configures a curl easy handle for each transfer, gathers headers and body
 * through callbacks and hands the outcome to the completion. The queue and the stop flag are the
 * state shared under a mutex, and curl_multi_wakeup makes the worker look at them. Completions of
 * queued transfers run on the worker, so a slow one holds up the other transfers. Stopping
 * completes whatever is still queued or running as cancelled.
 */
#include "KestrovaPlatform/Network/CurlHTTPClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaPlatform/Network/Internal/CurlURLReading.h"

namespace kestrova {
namespace {

// curl_global_init has to come before other libcurl calls, and clients may be created on several
// threads at once; call_once makes the later ones wait until the first has finished it.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A line break inside a header value such as "a\r\nX: b" would reach the wire as a second header
// line, so start() refuses such text.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Groups libcurl's results by what the caller can tell apart. An oversized body is not decided
// here: outcomeOf() handles it first, as the write error it causes would end up as unknown.
URLError::Code codeFor(CURLcode result) {
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT: return URLError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLError::Code::cannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLError::Code::networkConnectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError::Code::unsupportedURL;
    case CURLE_URL_MALFORMAT: return URLError::Code::badURL;
    case CURLE_TOO_MANY_REDIRECTS: return URLError::Code::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return URLError::Code::badServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return URLError::Code::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED: return URLError::Code::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK: return URLError::Code::cancelled;
    default: return URLError::Code::unknown;
    }
}

// One request from queue to completion. From configure() on, libcurl holds pointers into this
// object (body, error buffer, callback context), so it must not move in memory; it is passed
// around by unique_ptr for that reason.
struct Transfer {
    HTTPRequest request;
    HTTPCompletion completion;
    std::shared_ptr<HTTPCancellation> cancellation;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPResponse response;
    bool bodyTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    Transfer(HTTPRequest r, HTTPCompletion c, std::shared_ptr<HTTPCancellation> k)
        : request(std::move(r)), completion(std::move(c)), cancellation(std::move(k)) {}
    // Without a cancellation object the transfer can't be cancelled by its caller.
    bool isCancelled() const { return cancellation && cancellation->isCancelled(); }
    ~Transfer() {
        // The handle goes before the header list it refers to. It must already be out of the multi
        // handle, which run() sees to before it lets a transfer go.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headerList != nullptr) curl_slist_free_all(headerList);
    }
};

// libcurl calls this on the worker for each piece of the body. Returning anything but the piece's
// length aborts the transfer. The first test keeps the subtraction from wrapping: with a limit of
// 10, 8 bytes stored and 4 arriving, 8 > 10 - 4 stops it, while 2 arriving would just fit.
size_t writeBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::size_t limit = transfer->request.responseBodyLimitBytes;
    // A body without a length (or lying about it) is stopped here rather than buffered without end.
    if (length > limit || transfer->response.body.size() > limit - length) {
        // Tells outcomeOf() that the abort was caused by the limit, since libcurl reports only a
        // failed write.
        transfer->bodyTooLarge = true;
        return 0;
    }
    transfer->response.body.append(data, length);
    // Progress is the total received so far, not the size of this piece, and is reported on the
    // worker thread.
    if (transfer->request.onBodyProgress) transfer->request.onBodyProgress(transfer->response.body.size());
    return length;
}

// Called once per header line, line ending included. It returns the full length even for lines it
// ignores, as a smaller number would abort the transfer. "Content-Type: text/html\r\n" is stored
// as "Content-Type" and "text/html".
size_t writeHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response starts (a redirect or an interim 1xx): only the final one's headers count.
        transfer->response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // Skips the blank line that ends the headers, and lines without a name.
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

} // namespace

struct CurlHTTPClient::Impl {
    // Guards incoming and stopping. Completions are called without it, because they may start
    // another request, which locks it again.
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    // Used by the worker alone once it runs, except for curl_multi_wakeup, which libcurl allows
    // from other threads.
    CURLM* multi = nullptr;
    std::thread worker;
    // Kept outside the state's own lifetime: the worker sets it after giving up its reference to
    // Impl.
    std::shared_ptr<std::atomic<bool>> workerFinished = std::make_shared<std::atomic<bool>>(false);

    Impl() {
        initialiseCurlOnce();
        multi = curl_multi_init();
    }

    // The worker holds its own reference, so this runs only after run() has returned.
    ~Impl() { curl_multi_cleanup(multi); }

    void requestStop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        // A wakeup sent while the worker is not polling makes its next poll return at once, so the
        // flag is noticed even if it was set just before the poll.
        curl_multi_wakeup(multi);
    }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        // Still holding the transfer here means it was refused. The completion then runs on the
        // caller's thread, after the lock is released.
        if (transfer) {
            transfer->completion(URLError(URLError::Code::cancelled, "client is shutting down"));
            return;
        }
        curl_multi_wakeup(multi);
    }

    // Configures the easy handle; returns false (after completing the transfer with an error) when it cannot.
    static bool configure(Transfer& transfer) {
        const HTTPRequest& request = transfer.request;
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return false;
        // Stored at once so that the transfer's destructor frees the handle whatever happens next.
        transfer.easy = easy;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Applies to each redirect target too; one that leads to another scheme ends as
        // unsupportedURL.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl is built with a fixed authority bundle and ignores the variable OpenSSL tools read.
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && bundle[0] != '\0') {
            curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
        }
        // Keeps libcurl from using signals for its timeouts, which would affect the whole process
        // rather than this thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        // Zero, negative, infinite and NaN timeouts become 60 seconds. Rounding up matters for
        // tiny values: 0.0004 s gives 1 ms, whereas 0 would mean no time limit to libcurl.
        const double timeout = std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0
                                   ? request.timeoutSeconds
                                   : 60.0;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));

        const bool carriesAuthorization = headerValue(request.headers, "Authorization").has_value();
        // A redirect must not hand the credential to wherever the server points. Other methods than GET and HEAD
        // would be turned into a GET by a 301/302/303 (their body dropped, and the GET's answer taken for the
        // POST's): their caller gets the 3xx itself.
        const bool safeMethod = request.method == "GET" || request.method == "HEAD";
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, safeMethod && !carriesAuthorization ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);

        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // PUT, DELETE and the like take the POST path, body included, with just the method
            // word replaced.
            if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The explicit size lets the body contain zero bytes. libcurl does not copy the body,
            // so it has to stay unchanged in the transfer until the handle is done.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }

        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) {
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
        // libcurl's own defaults would add headers the caller did not ask for.
        if (!headerValue(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
        if (!headerValue(request.headers, "Accept")) list = curl_slist_append(list, "Accept:");
        // A name with nothing after the colon removes the header. Without this, libcurl may
        // announce a larger body with "Expect: 100-continue" and wait for the server before
        // sending it.
        list = curl_slist_append(list, "Expect:");
        transfer.headerList = list;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        // Refuses an announced length past the limit before any of the body is read.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<std::size_t>(request.responseBodyLimitBytes,
                                                                       std::numeric_limits<curl_off_t>::max())));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        return true;
    }

    // Turns libcurl's result into what the caller gets. A 404 or 500 is a response with that
    // status, not an error; errors are for exchanges that gave no usable response. It moves the
    // response out, so it is called once per transfer.
    static HTTPOutcome outcomeOf(Transfer& transfer, CURLcode result) {
        if (transfer.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            return URLError(URLError::Code::dataLengthExceedsMaximum,
                            "the response body is larger than the limit of " +
                                std::to_string(transfer.request.responseBodyLimitBytes) + " bytes");
        }
        if (result != CURLE_OK) {
            // The buffer holds the more specific text, but libcurl does not fill it for every
            // failure.
            std::string detail = transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer : curl_easy_strerror(result);
            return URLError(codeFor(result), detail);
        }
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0) return URLError(URLError::Code::badServerResponse, "no HTTP status");
        transfer.response.statusCode = static_cast<int>(status);
        return std::move(transfer.response);
    }

    // The worker's loop: take new requests, drop cancelled ones, let libcurl work, complete the
    // finished ones, then sleep until something happens. The active transfers are local to it, so
    // they need no lock and are gone before the multi handle is cleaned up.
    void run() {
        std::map<CURL*, std::unique_ptr<Transfer>> active;
        while (true) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            bool stop;
            {
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                // Read under the same lock as the swap: once stop is seen, enqueue() refuses new
                // transfers, so fresh and active hold all that are left to complete.
                stop = stopping;
            }
            if (stop) {
                for (auto& transfer : fresh) {
                    transfer->completion(URLError(URLError::Code::cancelled, "client is shutting down"));
                }
                for (auto& [easy, transfer] : active) {
                    curl_multi_remove_handle(multi, easy);
                    transfer->completion(URLError(URLError::Code::cancelled, "client is shutting down"));
                }
                return;
            }
            for (auto& transfer : fresh) {
                if (transfer->isCancelled()) {
                    transfer->completion(URLError(URLError::Code::cancelled));
                    continue;
                }
                if (!configure(*transfer)) {
                    transfer->completion(URLError(URLError::Code::unknown, "cannot create a transfer"));
                    continue;
                }
                curl_multi_add_handle(multi, transfer->easy);
                // libcurl names a finished transfer by its easy handle, so that is the key it is
                // found by below.
                CURL* key = transfer->easy;
                active.emplace(key, std::move(transfer));
            }

            for (auto it = active.begin(); it != active.end();) {
                if (!it->second->isCancelled()) {
                    ++it;
                    continue;
                }
                // Leaves libcurl first, since the transfer's destructor frees the handle at the
                // end of this pass.
                curl_multi_remove_handle(multi, it->first);
                std::unique_ptr<Transfer> transfer = std::move(it->second);
                it = active.erase(it);
                transfer->completion(URLError(URLError::Code::cancelled));
            }

            int running = 0;
            // Does not wait for the network. The header and body callbacks run inside this call,
            // on this thread.
            curl_multi_perform(multi, &running);
            int remaining = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &remaining)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                // Copied before the handle is removed, because the message does not survive
                // curl_multi_remove_handle.
                const CURLcode result = message->data.result;
                curl_multi_remove_handle(multi, easy);
                auto found = active.find(easy);
                if (found == active.end()) continue;
                std::unique_ptr<Transfer> transfer = std::move(found->second);
                active.erase(found);
                HTTPOutcome outcome = outcomeOf(*transfer, result);
                // A transfer that finished before its cancellation was noticed still reports its
                // real outcome.
                transfer->completion(std::move(outcome));
            }
            // New requests, cancellations and the stop all wake the poll, so an idle client need not time out.
            curl_multi_poll(multi, nullptr, 0, active.empty() ? std::numeric_limits<int>::max() : 1000, nullptr);
        }
    }
};

CurlHTTPClient::CurlHTTPClient() : impl_(std::make_shared<Impl>()) {
    // libcurl has initialised OpenSSL by now, so a worker left to OrphanedThreads is joined before its exit hook.
    OrphanedThreads::prepare();
    impl_->worker = std::thread([impl = impl_, finished = impl_->workerFinished]() mutable {
        impl->run();
        // Releases the state before raising the flag, so whoever sees the flag knows the worker no
        // longer holds it.
        impl.reset();
        finished->store(true);
    });
}

CurlHTTPClient::~CurlHTTPClient() {
    // Unless this runs on the worker, the destructor then blocks until the worker has completed
    // the remaining transfers as cancelled.
    impl_->requestStop();
    // The last owner may let go inside a completion, that is on the worker itself, which cannot join itself; the
    // worker then finishes on its own and its reference keeps the state alive until run() returns. It is joined
    // later rather than left running past the end of the process.
    if (impl_->worker.get_id() == std::this_thread::get_id()) {
        OrphanedThreads::adopt(std::move(impl_->worker), impl_->workerFinished);
    } else {
        impl_->worker.join();
    }
}

// A request refused here is completed on the calling thread before start() returns, so callers
// must not hold a lock their completion needs.
void CurlHTTPClient::start(HTTPRequest request, HTTPCompletion completion,
                           std::shared_ptr<HTTPCancellation> cancellation) {
    const std::string& scheme = request.url.scheme();
    if (scheme != "http" && scheme != "https") {
        completion(URLError(URLError::Code::unsupportedURL, "only http and https are allowed"));
        return;
    }
    // Callers decided on the URL's scheme, host and port (a secret goes only to https or this machine): libcurl
    // must read the text it is handed the same way.
    if (!curlurl::readsAlike(request.url)) {
        completion(URLError(URLError::Code::badURL, "the URL reads differently to the HTTP client"));
        return;
    }
    // A blank in the method would shift the parts of the request line, which is split at spaces.
    if (request.method.empty() || hasLineBreak(request.method) ||
        request.method.find_first_of(" \t") != std::string::npos) {
        completion(URLError(URLError::Code::badURL, "invalid method"));
        return;
    }
    for (const auto& [name, value] : request.headers) {
        // A colon in the name would move the boundary: name "A:B" with value "c" would be read as
        // header "A" with value "B: c".
        if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
            completion(URLError(URLError::Code::badURL, "invalid header"));
            return;
        }
    }
    if (cancellation) {
        // The cancellation may outlive the client, and a strong reference in its callback would
        // keep the curl state alive with it. The callback only wakes the worker, which finds the
        // cancelled transfer itself.
        std::weak_ptr<Impl> weak = impl_;
        cancellation->onCancel([weak] {
            if (auto impl = weak.lock()) curl_multi_wakeup(impl->multi);
        });
    }
    impl_->enqueue(std::make_unique<Transfer>(std::move(request), std::move(completion), std::move(cancellation)));
}

} // namespace kestrova
