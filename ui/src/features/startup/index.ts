// What the page's root uses of the start-up.
export { StartupNotice, STARTUP_NOTICE_TITLE } from './StartupNotice';
