// The framework handle: owns one instance of the system-configuration framework and implements
// the framework's operations on it; and the process-wide handle of session open.
#pragma once

#include "sysapiwrap/framework/CyzNotificationHandler.h"
#include "sysapiwrap/framework/Framework.h"

namespace sysapiwrap {

template <class Accessor>
class FrameworkHandle : public Framework<Accessor> {
public:
    // Instantiates a framework with the comma-separated expert list. A failed instantiation
    // raises HResultException with its result; a success that hands out no framework raises
    // UnexpectedException (E_UNEXPECTED).
    explicit FrameworkHandle(const std::string& experts);
    // Releases the notification sink, then the framework.
    ~FrameworkHandle() override;
    FrameworkHandle(const FrameworkHandle&) = delete;
    FrameworkHandle& operator=(const FrameworkHandle&) = delete;

    PropertyBagHandle createPropertyBag() override;
    std::vector<PropertyBagHandle> enumPropertyBags(const std::string& name) override;
    std::vector<PropertyBagHandle> findPropertyBags(const std::string& filter, ULONG mode,
                                                    const PropertyBagHandle& criteria) override;
    std::vector<std::string> enumNames(const std::string& name) override;
    PropertyBagHandle getPropertyBag(const std::string& name) override;
    std::vector<QVComPtr<IUnknown>> enumObjects(const std::string& name) override;
    void registerNotification(const std::string& name, ULONG64 context) override;
    void unregisterNotification(const std::string& name) override;
    HRESULT applyTags(const PropertyBagHandle& bag, const std::vector<ULONG>& tags, bool flag) override;
    void setOption(const std::string& name, ULONG value) override;
    HRESULT control(ULONG_PTR first, ULONG_PTR second, ULONG_PTR third) override;
    void queryItem(const std::string& name, const std::string& secondName, ULONG value, bool& flag,
                   std::string& first, std::string& second) override;
    void checkPropertyBag(const PropertyBagHandle& bag, bool flag, bool& result, std::string& text) override;
    void renameItem(const std::string& name, const std::string& secondName, const std::string& thirdName) override;
    std::string describePropertyBag(IyzSysPropertyBag4* bag, ULONG value) override;
    void enableItem(const std::string& name, bool flag) override;
    std::string describeItem(const std::string& name, bool flag, ULONG value) override;
    void attachItem(const std::string& name, const std::string& secondName, bool flag, const std::string& thirdName,
                    IUnknown* object) override;
    void linkItem(const std::string& name, const std::string& secondName, bool flag,
                  const std::string& thirdName) override;
    void unlinkItem(const std::string& name, const std::string& secondName) override;
    void queryValue(const std::string& name, ULONG64 value, std::int32_t& number, std::string& text) override;
    HRESULT refresh(bool flag) override;
    void validatePropertyBag(const PropertyBagHandle& bag, bool first, bool second, bool& result,
                             std::string& text) override;
    PropertyBagHandle createItem(const std::string& name, const PropertyBagHandle& bag, bool fresh,
                                 std::string& text) override;
    void queryItemState(const std::string& name, ULONG value, bool& flag, std::string& text) override;
    std::vector<PropertyBagHandle> enumChildBags(const std::string& name) override;
    void getItemText(const std::string& name, ULONG value, std::string& text) override;

private:
    template <class I>
    QVComPtr<I> extension(const IID& iid, std::int32_t line);

    QVComPtr<ISysFramework> framework_;
    QVComPtr<IyzSysNotificationHandler> sink_;
};

using DefaultFrameworkHandle = FrameworkHandle<DefaultPropertyBagAccessor>;
extern template class FrameworkHandle<DefaultPropertyBagAccessor>;

// The expert list of session open.
inline constexpr const char* kSessionExperts = "qvtavrelbrx,acqix,qvtavrelvq6x";

// The process-wide framework handle, created on first call with kSessionExperts. A failed
// creation keeps nothing and raises the constructor's exception; the next call tries again. The
// handle lives until the process ends.
DefaultFramework& getFrameworkHandle();

}  // namespace sysapiwrap
