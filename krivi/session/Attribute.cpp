/*
 * Helpers behind Attribute: adding an address-valued attribute through the wrapper, which lets the
 * wrapper's exceptions reach the constructor, and deleting one without letting any exception
 * escape.
 */
#include "krivi/session/Attribute.h"

#include <exception>

#include "foundation/qverr/Exception.h"

namespace krivi {
namespace detail {

void addAttribute(IviWrapperInterface& wrapper, ViAttr id, ViConstString name, void* defaultValue, IviAttrFlags flags,
                  ReadAttrViAddr_CallbackPtr readCallback, WriteAttrViAddr_CallbackPtr writeCallback) {
    wrapper.addAttributeViAddr(id, name, defaultValue, flags, readCallback, writeCallback, 0);
}

void deleteAttributeQuietly(IviWrapperInterface& wrapper, ViAttr id) noexcept {
    // Every exception type is swallowed because Attribute's destructor calls this, and a throw
    // escaping that noexcept path would end the process.
    try {
        wrapper.deleteAttribute(id, 0);
    } catch (const qverr::ExceptionBase&) {
    } catch (const std::exception&) {
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace krivi
