#pragma once

// The one declaration a record's header needs so that other records can nest it: each record
// type defines `record_schema<T>()` (see json_record.hpp) and declares that specialization
// beside its type.

namespace vessly::json {

class RecordSchema;

// The description of record type `T`: its name in messages and its fields in order.
template <class T>
const RecordSchema& record_schema();

}  // namespace vessly::json
