// The generated forms of a descriptor field: the encoder setter
// Gpu<Desc>Set<Field>Encode(encoder, value, base) and, for records held by
// pointer, Gpu<Desc>Set<Field>(record, value) / Gpu<Desc>Get<Field>(record).
#ifndef UMD_DESC_DESC_SETTERS_H
#define UMD_DESC_DESC_SETTERS_H

#include "umd/desc/desc_field.h"
#include "umd/desc/enc_util.h"

#define KREL_DESC_ENCODE(Name, Layout, T)                                 \
    template <typename E>                                                 \
    inline void Name(E& encoder, T value, unsigned base)                  \
    {                                                                     \
        EncUtil::SetDesc<Layout, E, T>(encoder, value, base);             \
    }

#define KREL_DESC_RECORD_SET(Name, Record, Layout, T)                     \
    inline void Name(Record* record, T value)                             \
    {                                                                     \
        DescLayout::Store<Layout>(record, value);                         \
    }

// A getter returning the field's own value type: sizes and counts stored
// minus one read back as themselves.
#define KREL_DESC_RECORD_GET_AS(Name, Record, Layout, T)                  \
    inline T Name(const Record* record)                                   \
    {                                                                     \
        unsigned long v = DescLayout::Load<Layout>(record);               \
        if constexpr (Layout::conv == DescLayout::Conv::MinusOne) {       \
            v += 1;                                                       \
        }                                                                 \
        return static_cast<T>(v);                                         \
    }

#define KREL_DESC_RECORD_GET(Name, Record, Layout)                        \
    inline unsigned long Name(const Record* record)                       \
    {                                                                     \
        return DescLayout::Load<Layout>(record);                          \
    }

#endif
