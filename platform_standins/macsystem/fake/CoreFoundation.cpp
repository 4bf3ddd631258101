/*
 * Fakes Core Foundation objects as type-tagged values with an atomic reference count. The detail
 * helpers turn a fake::Value tree into nested objects, build string arrays and read them back,
 * while state() holds the singleton shared with the BSD fakes. The public functions check each
 * object's type tag and throw std::logic_error on null or mistyped arguments. They follow the
 * library's return conventions: null on unsupported input, false when a buffer is short, and
 * nullptr for a missing key.
 */
#include "State.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- Core Foundation objects ----

namespace detail {

// The function-local static is built on first use, and every fake in the namespace shares it.
State& state()
{
    static State s;
    return s;
}

StringObject const& asString(CFTypeRef ref)
{
    // A null or non-string reference throws instead of yielding an empty text.
    if (ref == nullptr || ref->type != kStringType) {
        throw std::logic_error("macsystem fake: not a CFString");
    }
    return static_cast<StringObject const&>(*ref);
}

CFTypeRef makeObject(fake::Value const& value)
{
    // There is one overload per alternative of value.data; arrays and dictionaries recurse, so
    // nested values become nested objects.
    struct Maker {
        CFTypeRef operator()(bool b) const { return new BooleanObject(b); }
        CFTypeRef operator()(long n) const { return new NumberObject(n); }
        CFTypeRef operator()(std::string const& s) const { return new StringObject(s); }
        CFTypeRef operator()(fake::Value::Array const& a) const
        {
            std::vector<CFTypeRef> items;
            for (auto const& v : a) {
                items.push_back(makeObject(v));
            }
            return new ArrayObject(std::move(items));
        }
        CFTypeRef operator()(fake::Value::Dictionary const& d) const
        {
            // Entries keep the iteration order of d, and keys stay plain strings rather than
            // objects.
            std::vector<std::pair<std::string, CFTypeRef>> entries;
            for (auto const& e : d) {
                entries.emplace_back(e.first, makeObject(e.second));
            }
            return new DictionaryObject(std::move(entries));
        }
    };
    return std::visit(Maker{}, value.data);
}

CFArrayRef makeStringArray(std::vector<std::string> const& texts)
{
    std::vector<CFTypeRef> items;
    for (auto const& t : texts) {
        items.push_back(new StringObject(t));
    }
    return new ArrayObject(std::move(items));
}

std::vector<std::string> stringsOf(CFArrayRef array)
{
    std::vector<std::string> out;
    // A null array reads as an empty list, while any other non-array throws.
    if (array == nullptr) {
        return out;
    }
    if (array->type != kArrayType) {
        throw std::logic_error("macsystem fake: not a CFArray");
    }
    for (auto const* v : static_cast<ArrayObject const*>(array)->values) {
        out.push_back(asString(v).text);
    }
    return out;
}

} // namespace detail

// CFArrayCreate ignores these callbacks and always retains its elements itself.
CFArrayCallBacks const kCFTypeArrayCallBacks{};

CFTypeID CFGetTypeID(CFTypeRef object)
{
    return object->type;
}
CFTypeID CFStringGetTypeID()
{
    return kStringType;
}
CFTypeID CFArrayGetTypeID()
{
    return kArrayType;
}
CFTypeID CFDictionaryGetTypeID()
{
    return kDictionaryType;
}
CFTypeID CFBooleanGetTypeID()
{
    return kBooleanType;
}
CFTypeID CFNumberGetTypeID()
{
    return kNumberType;
}

CFTypeRef CFRetain(CFTypeRef object)
{
    if (object == nullptr) {
        throw std::logic_error("CFRetain(NULL)");
    }
    object->refs.fetch_add(1);
    return object;
}

void CFRelease(CFTypeRef object)
{
    if (object == nullptr) {
        throw std::logic_error("CFRelease(NULL)");
    }
    // fetch_sub returns the previous count, so 1 means this call dropped the last reference and
    // the object is deleted.
    if (object->refs.fetch_sub(1) == 1) {
        delete object;
    }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, char const* text, CFStringEncoding encoding)
{
    // Only UTF-8 is accepted; any other encoding or a null text returns null.
    if (text == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    return new StringObject(text);
}

CFIndex CFStringGetLength(CFStringRef text)
{
    // UTF-16 units: every non-continuation byte starts a code point; four-byte
    // sequences take two units.
    CFIndex units = 0;
    // For the text "é" (bytes C3 A9), C3 counts 1 and the continuation byte A9 is skipped, giving
    // 1; a four-byte emoji gives 2.
    for (unsigned char c : asString(text).text) {
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding)
{
    // Three bytes per UTF-16 unit covers UTF-8: a unit needs at most three bytes and a surrogate
    // pair is four bytes over two units. A length of 4 gives 12, with no room added for a
    // terminator.
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    std::string const& s = asString(text).text;
    // The buffer must hold the text plus its terminator, so a 5-byte text needs bufferSize of at
    // least 6; otherwise the buffer is left untouched.
    if (encoding != kCFStringEncodingUTF8 || bufferSize <= 0 || static_cast<std::size_t>(bufferSize) < s.size() + 1) {
        return false;
    }
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, CFTypeRef const* values, CFIndex count, CFArrayCallBacks const*)
{
    std::vector<CFTypeRef> items;
    for (CFIndex i = 0; i < count; ++i) {
        // Each element is retained so the array holds its own reference, and a null element throws
        // inside CFRetain.
        items.push_back(CFRetain(values[i]));
    }
    return new ArrayObject(std::move(items));
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    if (array == nullptr || array->type != kArrayType) {
        throw std::logic_error("CFArrayGetCount: not a CFArray");
    }
    return static_cast<CFIndex>(static_cast<ArrayObject const*>(array)->values.size());
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    auto const& values = static_cast<ArrayObject const*>(array)->values;
    // The index must lie in [0, size), so an index of 3 on a three-element array throws.
    if (array->type != kArrayType || index < 0 || static_cast<std::size_t>(index) >= values.size()) {
        throw std::logic_error("CFArrayGetValueAtIndex: bad array or index");
    }
    return values[static_cast<std::size_t>(index)];
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key)
{
    if (dictionary == nullptr || dictionary->type != kDictionaryType) {
        throw std::logic_error("CFDictionaryGetValue: not a CFDictionary");
    }
    // The key must be a CFString; the lookup is linear and returns the first entry whose key
    // matches.
    std::string const& k = asString(key).text;
    for (auto const& e : static_cast<DictionaryObject const*>(dictionary)->entries) {
        if (e.first == k) {
            return e.second;
        }
    }
    return nullptr;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    if (boolean == nullptr || boolean->type != kBooleanType) {
        throw std::logic_error("CFBooleanGetValue: not a CFBoolean");
    }
    return static_cast<BooleanObject const*>(boolean)->value;
}

} // namespace tq::macsystem
