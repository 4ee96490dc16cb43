#ifndef URL_MASKS_H
#define URL_MASKS_H

// How a site is shown with its password masked: one rule for the console's
// lines and the engine's log, so both are tested against this one table.
// The user information starts after a leading scheme and its slashes (also
// a mistyped single slash), otherwise at the very start, and ends at the
// last "@"; a colon before that keeps the user and masks the rest.
struct UrlMaskCase {
    const char *name;
    const char *site;
    const char *shown;
};

inline const UrlMaskCase kUrlMaskCases[] = {
    {"user and password", "https://deploy:PASSWORD@host/", "https://deploy:***@host/"},
    {"slash", "https://deploy:pa/ss@host/x", "https://deploy:***@host/x"},
    {"question mark", "https://deploy:pa?ss@host/", "https://deploy:***@host/"},
    {"hash", "https://deploy:pa#ss@host/", "https://deploy:***@host/"},
    {"at sign", "https://deploy:pa@ss@host/", "https://deploy:***@host/"},
    {"colon", "https://deploy:pa:ss@host/", "https://deploy:***@host/"},
    {"percent escape", "https://deploy:pa%40ss@host:8443/a?b#c",
     "https://deploy:***@host:8443/a?b#c"},
    {"all of them", "https://deploy:Sx/9Lq?Tz#Vm@Rk%40Yw:Q@host/", "https://deploy:***@host/"},
    {"nothing but symbols", "https://deploy:/?#@host", "https://deploy:***@host"},
    {"empty password", "https://deploy:@host/", "https://deploy:***@host/"},
    {"user only", "https://TOKENabc@host/", "https://***@host/"},
    {"empty user", "https://@host/", "https://***@host/"},
    {"upper-case scheme", "WSS://deploy:pw@host:8188/", "WSS://deploy:***@host:8188/"},
    {"one slash", "https:/deploy:pw@host/", "https:/deploy:***@host/"},
    {"three slashes", "https:///deploy:pw@host/", "https:///deploy:***@host/"},
    // Without a slash "https" reads as the user: all after it is masked.
    {"no slash", "https:deploy:pw@host/", "https:***@host/"},
    {"no scheme", "deploy:pw@host", "deploy:***@host"},
    {"no scheme, colon in password", "deploy:pa:ss@host", "deploy:***@host"},
    {"no scheme, user only", "TOKENabc@host", "***@host"},
    {"scheme only after the user", "deploy:pw@host/?next=https://x/",
     "deploy:***@host/?next=https://x/"},
    {"leading space", " https://deploy:pw@host/", " https:***@host/"},
    // A path holding "@" is masked too: too little shown, never a secret.
    {"at sign in the path", "https://host/a@b", "https://***@b"},
    {"no user info", "https://host:8443/path?q#f", "https://host:8443/path?q#f"},
    {"not a url", "not a url", "not a url"},
    {"empty", "", ""},
};

#endif
