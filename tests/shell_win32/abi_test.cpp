// Every declared method sits in the vtable slot the runtime has it in, and
// every interface carries its released IID. The expected values are written
// here as the published tables give them, apart from the declarations.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "webview2.hpp"

using namespace orvane::shell::wv2;

namespace {

// Under GCC's ABI a pointer to a virtual member function holds 1 + the byte
// offset of its vtable entry.
template <typename M>
std::size_t slot_of(M method) {
    // The copy below reads a whole uintptr_t out of the member pointer, so a smaller one would be
    // read past its end. It may be larger: under this ABI a second word follows with the
    // adjustment to the this pointer, and that word is left out.
    static_assert(sizeof(M) >= sizeof(std::uintptr_t));
    std::uintptr_t bits = 0;
    std::memcpy(&bits, &method, sizeof bits);
    // For slot 3 with 8-byte pointers the entry lies at byte 24 and is stored as 25, so (25 - 1) /
    // 8 gives 3. With 4-byte pointers it is stored as 13, and (13 - 1) / 4 gives 3 again. This
    // holds for virtual methods alone; for others the word is the function's address.
    return (bits - 1) / sizeof(void*);
}

// Writes the GUID in its usual form of 8-4-4-4-12 digits, without braces. That is 36 characters
// and the ending zero, which fit in the 40 bytes of the buffer.
std::string text_of(const GUID& g) {
    char out[40];
    // Capitals and padding with zeros matter, because the result is compared as text: the byte 04
    // has to appear as "04". The first two bytes of Data4 form the fourth group and the other six
    // the last. The cast makes Data1 fit %lX however wide its own type is.
    std::snprintf(out, sizeof out, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return out;
}

// Expands to the braces that fill one Case, in the order of its fields. The names are turned into
// text for the failure message, so they cannot drift from the method that is measured. N is passed
// through untouched and plays no part in computing the slot.
#define SLOT(I, M, N) {#I "::" #M, slot_of(&I::M), N}

}  // namespace

// COM calls go by position in the vtable and not by name. A method declared one place too early or
// too late still compiles, but the call then lands on a different function with the wrong
// arguments. Numbering starts at 3 because QueryInterface, AddRef and Release of IUnknown take
// slots 0 to 2.
TEST(WebViewAbi, EveryMethodSitsInItsSlot) {
    struct Case {
        const char* name;
        std::size_t slot;
        std::size_t expected;
    };
    // The numbers have gaps, but the slots between them still count: put_Bounds is at 6 only if
    // something is declared in slot 5. Removing an entry from an interface therefore shifts the
    // rows after it by one. An interface that extends another continues its table, which is why
    // the method of ICoreWebView2Settings3 is at 24. A newly declared method needs a row of its
    // own to be checked.
    const Case cases[] = {
        SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, 3),
        SLOT(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments, 4),
        SLOT(ICoreWebView2EnvironmentOptions, get_Language, 5),
        SLOT(ICoreWebView2EnvironmentOptions, put_Language, 6),
        SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7),
        SLOT(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion, 8),
        SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount, 9),
        SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10),
        SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
        SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
        SLOT(ICoreWebView2Environment, get_BrowserVersionString, 5),
        SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2Controller, put_IsVisible, 4),
        SLOT(ICoreWebView2Controller, put_Bounds, 6),
        SLOT(ICoreWebView2Controller, MoveFocus, 12),
        SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed, 19),
        SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23),
        SLOT(ICoreWebView2Controller, Close, 24),
        SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
        SLOT(ICoreWebView2, get_Settings, 3),
        SLOT(ICoreWebView2, get_Source, 4),
        SLOT(ICoreWebView2, Navigate, 5),
        SLOT(ICoreWebView2, add_NavigationStarting, 7),
        SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
        SLOT(ICoreWebView2, add_PermissionRequested, 23),
        SLOT(ICoreWebView2, add_ProcessFailed, 25),
        SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
        SLOT(ICoreWebView2, Reload, 31),
        SLOT(ICoreWebView2, PostWebMessageAsJson, 32),
        SLOT(ICoreWebView2, PostWebMessageAsString, 33),
        SLOT(ICoreWebView2, add_WebMessageReceived, 34),
        SLOT(ICoreWebView2, add_NewWindowRequested, 44),
        SLOT(ICoreWebView2, add_WebResourceRequested, 55),
        SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
        SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6),
        SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
        SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
        SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
        SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
        SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
        SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24),
        SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
        SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
        SLOT(ICoreWebView2WebResourceRequest, get_Method, 5),
        SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
        SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),
        SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
        SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
        SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated, 4),
        SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
        SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3),
        SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
        SLOT(ICoreWebView2AcceleratorKeyPressedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_KeyEventKind, 3),
        SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_VirtualKey, 4),
        SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, put_Handled, 8),
        SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),
        SLOT(ICoreWebView2PermissionRequestedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2PermissionRequestedEventArgs, put_State, 7),
    };
    // EXPECT keeps going after a mismatch, so one run names all the shifted methods, and the first
    // of them in an interface points to where the order went wrong.
    for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// An interface is asked for by its IID through QueryInterface, and an object answers for the IIDs
// it knows. A wrong digit does not stop the build; it shows at run time as an interface that is
// not found, or as one taken for another.
TEST(WebViewAbi, EveryInterfaceCarriesItsReleasedIid) {
    // The second member is a reference to the declared constant itself, so a row holds no copy of
    // it. The text beside it is written out independently, so a mistake in the declaration cannot
    // repeat itself in the expected value.
    const std::pair<std::string, const GUID&> cases[] = {
        {"2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5", ICoreWebView2EnvironmentOptions::iid},
        {"4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D", ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::iid},
        {"B96D755E-0319-4E92-A296-23436F46A1FC", ICoreWebView2Environment::iid},
        {"6C4819F3-C9B7-4260-8127-C9F5BDE7F68C", ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::iid},
        {"4D00C0D1-9434-4EB6-8078-8697A560334F", ICoreWebView2Controller::iid},
        {"76ECEACB-0462-4D94-AC83-423A6793775E", ICoreWebView2::iid},
        {"E562E4F0-D7FA-43AC-8D71-C05150499F00", ICoreWebView2Settings::iid},
        {"FDB5AB74-AF33-4854-84F0-0A631DEB5EBA", ICoreWebView2Settings3::iid},
        {"B99369F3-9B11-47B5-BC6F-8E7895FCEA17", ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::iid},
        {"AB00B74C-15F1-4646-80E8-E76341D25D71", ICoreWebView2WebResourceRequestedEventHandler::iid},
        {"453E667F-12C7-49D4-BE6D-DDBE7956F57A", ICoreWebView2WebResourceRequestedEventArgs::iid},
        {"97055CD4-512C-4264-8B5F-E3F446CEA6A5", ICoreWebView2WebResourceRequest::iid},
        {"57213F19-00E6-49FA-8E07-898EA01ECBD2", ICoreWebView2WebMessageReceivedEventHandler::iid},
        {"0F99A40C-E962-4207-9E92-E3D542EFF849", ICoreWebView2WebMessageReceivedEventArgs::iid},
        {"9ADBE429-F36D-432B-9DDC-F8881FBD76E3", ICoreWebView2NavigationStartingEventHandler::iid},
        {"5B495469-E119-438A-9B18-7604F25F2E49", ICoreWebView2NavigationStartingEventArgs::iid},
        {"D4C185FE-C81C-4989-97AF-2D3FA7AB5651", ICoreWebView2NewWindowRequestedEventHandler::iid},
        {"34ACB11C-FC37-4418-9132-F9C21D1EAFB9", ICoreWebView2NewWindowRequestedEventArgs::iid},
        {"B29C7E28-FA79-41A8-8E44-65811C76DCB2", ICoreWebView2AcceleratorKeyPressedEventHandler::iid},
        {"9F760F8A-FB79-42BE-9990-7B56900FA9C7", ICoreWebView2AcceleratorKeyPressedEventArgs::iid},
        {"79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1", ICoreWebView2ProcessFailedEventHandler::iid},
        {"8155A9A4-1474-4A86-8CAE-151B0FA6B8CA", ICoreWebView2ProcessFailedEventArgs::iid},
        {"15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD", ICoreWebView2PermissionRequestedEventHandler::iid},
        {"973AE2EF-FF18-4894-8FB2-3C758F046810", ICoreWebView2PermissionRequestedEventArgs::iid},
    };
    // Comparing text makes a failure print both identifiers in readable form, where the differing
    // digits can be seen. The expected strings must use capital letters to match text_of().
    for (const auto& [expected, iid] : cases) EXPECT_EQ(text_of(iid), expected);
}
