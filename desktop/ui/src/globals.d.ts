// Build settings that build.mjs writes into the bundle.
declare const __VELMORA_API_ORIGIN__: string;
declare const __VELMORA_STAGING_API_ORIGIN__: string;
