/*
 * Turns an error from a connection attempt into one of the kinds and, on request, into a sentence
 * for the user. Both classify overloads end in the same type tests, and URL errors go on to
 * failure, which maps their codes. message then picks the text from the stored kind and the host
 * it is given. Whatever matches no test becomes other.
 */
#include "comfyui-client/comfyui_connection_failure.h"

#include "comfyui-client/comfyui_endpoint.h"
#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/server_text.h"

namespace comfyui {

ComfyUIConnectionFailure ComfyUIConnectionFailure::failure(UrlError::Code code) {
    switch (code) {
    case UrlError::Code::cannotConnectToHost:
    case UrlError::Code::networkConnectionLost:
    case UrlError::Code::notConnectedToInternet:
        return notRunning;
    case UrlError::Code::cannotFindHost:
    case UrlError::Code::dnsLookupFailed:
        return hostNotFound;
    case UrlError::Code::timedOut:
        return timedOut;
    case UrlError::Code::badServerResponse:
    case UrlError::Code::cannotParseResponse:
    case UrlError::Code::cannotDecodeRawData:
    case UrlError::Code::cannotDecodeContentData:
        return notComfyUI;
    default:
        return other;
    }
}

ComfyUIConnectionFailure ComfyUIConnectionFailure::classify(const std::exception& error) {
    if (const auto* url = dynamic_cast<const UrlError*>(&error)) {
        return failure(url->code());
    }
    if (dynamic_cast<const DecodingError*>(&error) != nullptr) {
        return notComfyUI;
    }
    if (const auto* comfy = dynamic_cast<const ComfyUIError*>(&error)) {
        switch (comfy->errorCase()) {
        case ComfyUIError::Case::httpError:
            // A 404 shows that something answers HTTP at the address but lacks the requested path,
            // so it counts as a different server; a 500 gives other.
            return comfy->statusCode() == 404 ? notComfyUI : other;
        case ComfyUIError::Case::invalidResponse:
        case ComfyUIError::Case::responseTooLarge:
            return notComfyUI;
        default:
            return other;
        }
    }
    return other;
}

// The exception behind the pointer can be inspected only by rethrowing it. A null pointer, which
// must not be rethrown, and a thrown value not derived from std::exception both end as other.
ComfyUIConnectionFailure ComfyUIConnectionFailure::classify(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return classify(e);
    } catch (...) {
    }
    return other;
}

std::optional<std::string> ComfyUIConnectionFailure::message(std::string_view host) const {
    switch (kind_) {
    case notRunning: {
        const auto normalized = ComfyUIEndpoint::normalizedHost(host);
        // The --listen hint is given only for a valid host that is not loopback; "localhost", or a
        // host that fails normalisation, gets the shorter text.
        if (normalized && !ComfyUIEndpoint::isLoopbackHost(*normalized)) {
            return "Couldn't connect to " + *normalized + ". Is ComfyUI running? " +
                   "For another computer, start ComfyUI there with --listen.";
        }
        return "Couldn't connect. Is ComfyUI running?";
    }
    case hostNotFound:
        return "Couldn't find " + ServerText::sanitized(host) + ". Check the host name.";
    case timedOut:
        return std::string("No response. Check the host and port, and that the server is reachable from ") +
               "this computer" + ".";
    case notComfyUI:
        return "This doesn't look like a ComfyUI server. Check the host and port.";
    case other:
        break;
    }
    return std::nullopt;
}

}  // namespace comfyui
