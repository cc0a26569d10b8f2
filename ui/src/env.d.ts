/// <reference types="vite/client" />

/** True in development and browser-test builds, which carry the mock bridge; false in production. */
declare const __OMBREL_MOCK__: boolean;
