// How collectors name and store their read positions in the event store.
#pragma once

#include <ostream>
#include <vector>

#include "common/utils/text_conv.h"

// Names one read position: the collector type ("filelog", "journaldlog", "scriptlog"), its configuration
// section and the collector's own name for what it read within the section.
struct EventBookmarkKey {
  UTF8String collectorId;
  UTF8String sectionId;
  UTF8String sourceId;
};

// One stored read position. It carries its own key fields, which may differ from the key under which it is
// stored (a collector moving a position to a renamed source).
struct EventBookmark {
  UTF8String collectorId;
  UTF8String sectionId;
  UTF8String sourceId;
  UTF8String value;
};

// The value of one bookmark; empty when there is none.
typedef UTF8String EventBookmarkValue;

// key:"collector|section|source"
std::wostream& operator<<(std::wostream& os, const EventBookmarkKey& key);
// key:"collector|section|source", value:"value"
std::wostream& operator<<(std::wostream& os, const EventBookmark& bookmark);
