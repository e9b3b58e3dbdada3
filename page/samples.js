// Sample data: the development registry seeds two sample games, and the launcher ships a
// cover for each so that they look like games before they carry covers of their own.

/// Covers shipped with the launcher, by sample project.
export const sampleCovers = { "fernhill/kestrel": "kestrel.png", "copperleaf/drift-lane": "drift.png" };

/// The sample game that Discover features when the catalogue has it.
export const sampleFeatured = "fernhill/kestrel";
