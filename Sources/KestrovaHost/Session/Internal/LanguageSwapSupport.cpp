#include "KestrovaHost/Session/Internal/LanguageSwapSupport.h"

#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaHost/Session/Internal/ErrorTypeName.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova::swap {

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& urlError) {
        return urlError.code() == URLError::Code::cancelled;
    } catch (const boost::system::system_error& systemError) {
        return systemError.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void throwCancellation() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

std::string errorTypeName(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return session::errorTypeName(typeid(thrown));
    } catch (...) {
    }
    return "Error";
}

} // namespace kestrova::swap
