/*
 * Finds an exception's dynamic type by rethrowing it; a null pointer or a thrown object that is no
 * std::exception gives "Error".
 */
#include "KestrovaHost/Session/Internal/LanguageSwapSupport.h"

#include <typeinfo>


#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

namespace kestrova::swap {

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
