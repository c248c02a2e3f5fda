/*
 * Declares the array object: an ordered vector of owned references that is fixed at construction
 * and compared element by element.
 */
#pragma once

#include "Object.h"

#include <CoreFoundation/CFArray.h>

#include <vector>

struct ZelkCFArray final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeArray;

    // Takes the references in `values`.
    explicit ZelkCFArray(std::vector<cf::Ref<cf::Object>> values) : m_values(std::move(values)) { }

    CFTypeID type_id() const override { return kTypeId; }
    bool equals(const cf::Object& other) const override;

    // Const, so the contents never change after construction.
    const std::vector<cf::Ref<cf::Object>> m_values;
};
