// CRC-16, the bit reader and writer, member-data I/O with CRC, text conversion.
#pragma once

#include <cstdint>
#include <cstdio>

extern uint16_t crc;
extern uint16_t bitbuf;
extern FILE *infile;
extern FILE *outfile;

void make_crctable();
uint16_t calccrc(const unsigned char *p, unsigned n);
void fillbuf(unsigned char n);
uint16_t getbits(unsigned char n);
void init_getbits();
void putcode(unsigned char n, uint16_t x);
void putbits(unsigned char n, uint16_t x);
void init_putbits();
int fread_crc(unsigned char *p, int n, FILE *fp);
void fwrite_crc(unsigned char *p, int n, FILE *fp);
int fread_txt(unsigned char *p, int n, FILE *fp);
int fwrite_txt(unsigned char *p, int n, FILE *fp);
void putc_euc(int c, FILE *fd);
void init_code_cache();
