/*
 * Writes bookmark keys and whole bookmarks to wide-character streams, both through one shared
 * helper that converts each UTF-8 field to wide text before writing it.
 */
#include "common/storage/event_bookmark.h"

namespace {

std::wostream& WriteKey(std::wostream& os, const UTF8String& collector, const UTF8String& section,
                        const UTF8String& source) {
  // The three fields share one pair of quotes, joined by '|': collector "filelog", section "sec",
  // source "a" print as key:"filelog|sec|a".
  return os << L"key:\"" << Utf8ToWide(collector) << L"|" << Utf8ToWide(section) << L"|" << Utf8ToWide(source)
            << L"\"";
}

}  // namespace

std::wostream& operator<<(std::wostream& os, const EventBookmarkKey& key) {
  return WriteKey(os, key.collectorId, key.sectionId, key.sourceId);
}

std::wostream& operator<<(std::wostream& os, const EventBookmark& bookmark) {
  // Prints the bookmark's own key fields, which may differ from the key it is stored under.
  WriteKey(os, bookmark.collectorId, bookmark.sectionId, bookmark.sourceId);
  return os << L", value:\"" << Utf8ToWide(bookmark.value) << L"\"";
}
